// Conversions between seconds since 1970-01-01T00:00:00Z and calendar fields,
// in UTC and in the process's local time zone, and the process's time-zone
// setting itself.
//
// The conversions are reentrant and may run on any thread. The local time
// zone is read from the TZ environment variable (or the system's default
// zone) when setTimeZone is called, or on the first local conversion;
// setTimeZone changes the environment and is meant for tests and start-up,
// while no other thread converts local times.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace telvo::platform {

// Fill *out with the UTC (gmtime) or local (localtime) calendar fields of the
// given second; false when the second cannot be represented as a calendar
// date (the year does not fit), leaving *out unspecified.
bool utcCalendar(std::int64_t seconds, std::tm* out);
bool localCalendar(std::int64_t seconds, std::tm* out);

// The offset of the local calendar fields in *fields (as filled by
// localCalendar) from UTC, in seconds east of UTC, daylight saving included.
long utcOffsetSeconds(const std::tm& fields);

// The C library's 24-character ctime text of the second in local time, such
// as "Wed Jun 30 21:49:08 1993", without its newline; empty when the date
// cannot be written in that form (a year beyond 9999).
std::string ctimeText(std::int64_t seconds);

// Converts UTC calendar fields (tm_year, tm_mon, tm_mday, tm_hour, tm_min,
// tm_sec; the rest ignored) to seconds since 1970. Returns 0 and stores the
// result, or EINVAL when the fields name no real time, such as day 31 of a
// 30-day month.
int utcCalendarToSeconds(const std::tm& fields, std::int64_t* seconds);

// Replaces the process's time zone: a TZ value such as "UTC" or
// "CET-1CEST,M3.5.0,M10.5.0/3"; nullopt removes TZ, which selects the system
// default. Later local conversions use the new zone.
void setTimeZone(const std::optional<std::string>& tz);

// The current TZ setting, nullopt when TZ is not set.
std::optional<std::string> timeZoneSetting();

}  // namespace telvo::platform
