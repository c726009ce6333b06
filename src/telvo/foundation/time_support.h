// Clocks, dates and waits for the whole system.
//
// Date_t is a point in time: unsigned milliseconds since 1970-01-01T00:00:00Z,
// the value the BSON date type carries. The clocks read the wall clock
// (curTimeMillis64), the performance counter pinned to the wall clock
// (curTimeMicros64) and the script-visible clock jsTime, which tests and the
// distributed lock can skew. The text forms render dates as ISO-8601 (UTC or
// local time) or ctime-style text; dateFromISOString reads the ISO-8601 form
// back. Sleeps suspend only the calling thread.
//
// Everything here may be called from any thread. The global jsTime skew is one
// atomic 64-bit word; each thread's own skew is thread-local. The local-time
// forms follow the process's time zone (TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

struct Date_t {
    Date_t() : millis(0) {}
    Date_t(unsigned long long m) : millis(m) {}

    // Compared and subtracted as the unsigned count.
    operator unsigned long long() const {
        return millis;
    }

    // The value read as a signed count, as BSON stores it.
    long long asInt64() const {
        return static_cast<long long>(millis);
    }

    // Whole seconds, truncated. The value read as signed must not be negative
    // (verify "(long long)millis >= 0").
    time_t toTimeT() const;

    // timeToCtimeString of toTimeT: the local 24-character ctime text.
    std::string toCtimeString() const;

    // The form a log line shows: toCtimeString.
    std::string toString() const {
        return toCtimeString();
    }

    unsigned long long millis;
};

// Writes Date_t::toString.
std::ostream& operator<<(std::ostream& stream, Date_t date);

// Milliseconds since 1970 from the wall clock.
unsigned long long curTimeMillis64();

// Whole seconds since 1970 from the wall clock.
time_t curTimeSeconds();

// Microseconds since 1970 read from the performance counter and re-pinned to
// the wall clock at most once a minute: cheap, smooth, and within a clock tick
// of the wall clock.
unsigned long long curTimeMicros64();

// (seconds since 1970 mod 1024) * 1,000,000 + the microseconds within the
// second; wraps every 1024 seconds.
unsigned curTimeMicros32();

// curTimeMillis64 plus the global skew plus the calling thread's skew.
Date_t jsTime();
void setJsTimeGlobalSkew(long long skewMillis);
long long getJsTimeGlobalSkew();
// The calling thread's skew, 0 until the thread sets it.
void setJsTimeThreadSkew(long long skewMillis);
long long getJsTimeThreadSkew();

void sleepsecs(int seconds);
// More than 2^32 - 1 milliseconds ends the process (fassert 16228); a negative
// count returns at once.
void sleepmillis(long long millis);
// 0 or less returns at once.
void sleepmicros(long long micros);

// Now in UTC as YYYY-MM-DDTHH:MM:SS; with colonsOk false the colons are '-',
// so that the text can be part of a file name.
std::string terseCurrentTime(bool colonsOk = true);

// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string timeToISOString(time_t time);

// YYYY-MM-DDTHH:MM:SS.mmm followed by "Z" (UTC) or the local zone's offset
// from UTC as a sign and hhmm (local), daylight saving included.
std::string dateToISOString(Date_t date, bool local);
std::string dateToUtcISOString(Date_t date);
std::string dateToLocalISOString(Date_t date);

// The C library's ctime text in local time without its newline:
// "Www Mmm dd hh:mm:ss yyyy"; empty for a year it cannot write.
std::string timeToCtimeString(time_t time);
// The ctime text without weekday and year: "Mmm dd hh:mm:ss".
std::string timeToShortString(time_t time);
// The first 19 characters of the ctime text, then the milliseconds:
// "Www Mmm dd hh:mm:ss.mmm".
std::string dateToCtimeString(Date_t date);

// Fills *out with the local (local true) or UTC calendar fields of the time;
// all fields 0 when the time cannot be represented.
void timeToTm(time_t time, std::tm* out, bool local);
void dateToUtcTm(Date_t date, std::tm* out);

// Reads YYYY-MM-DDTHH:MM[:SS[.m[m[m]]]] followed by "Z" or a sign and four
// digits of zone offset. Every failure is BadValue with a reason naming the
// faulty part; a time before 1970-01-01T00:00:00Z once the zone is applied is
// refused rather than wrapped around.
StatusWith<Date_t> dateFromISOString(StringData text);

// A local calendar date-time with microsecond resolution.
using localDateTime = std::chrono::local_time<std::chrono::microseconds>;

// Today's local calendar date; throws std::runtime_error "could not convert
// calendar time to local time" when the conversion fails.
std::chrono::local_days currentLocalDate();

// Reads "hh:mm" (as the C format "%d:%d": blanks and a sign before either
// number allowed, anything after the minutes ignored) with hours 0 to 23 and
// minutes 0 to 59, and stores today's local date at that time in *out.
// Returns false and leaves *out unchanged for any other text.
bool parseHoursMinutes(const std::string& text, localDateTime* out);

}  // namespace telvo
