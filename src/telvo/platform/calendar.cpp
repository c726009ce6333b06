/*
 * Wraps the C library's time functions, first checking that a 64-bit second survives the
 * conversion to time_t. The reverse direction lets timegm normalize a copy of the fields and
 * accepts the result when that copy comes back unchanged. Local results depend on the zone that
 * setTimeZone installs, which is state of the whole process.
 */
#include "telvo/platform/calendar.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace telvo::platform {

namespace {

bool secondsFitTimeT(std::int64_t seconds, time_t* out) {
    *out = static_cast<time_t>(seconds);
    // A 32-bit time_t would turn 2147483648 into a negative number, which fails this comparison.
    return static_cast<std::int64_t>(*out) == seconds;
}

}  // namespace

bool utcCalendar(std::int64_t seconds, std::tm* out) {
    time_t t;
    return secondsFitTimeT(seconds, &t) && gmtime_r(&t, out) != nullptr;
}

bool localCalendar(std::int64_t seconds, std::tm* out) {
    time_t t;
    return secondsFitTimeT(seconds, &t) && localtime_r(&t, out) != nullptr;
}

long utcOffsetSeconds(const std::tm& fields) {
    return fields.tm_gmtoff;
}

std::string ctimeText(std::int64_t seconds) {
    // ctime_r needs at least 26 bytes: 24 characters, the newline and a NUL.
    constexpr std::size_t kCtimeBufferSize = 64;
    constexpr std::size_t kCtimeTextLength = 24;
    char buffer[kCtimeBufferSize] = {};
    time_t t;
    if (!secondsFitTimeT(seconds, &t) || ctime_r(&t, buffer) == nullptr)
        return std::string();
    return std::string(buffer, kCtimeTextLength);
}

int utcCalendarToSeconds(const std::tm& fields, std::int64_t* seconds) {
    std::tm normalized{};
    normalized.tm_year = fields.tm_year;
    normalized.tm_mon = fields.tm_mon;
    normalized.tm_mday = fields.tm_mday;
    normalized.tm_hour = fields.tm_hour;
    normalized.tm_min = fields.tm_min;
    normalized.tm_sec = fields.tm_sec;
    // -1 is also the valid result for 1969-12-31T23:59:59, so errno, cleared first, tells that
    // second from a failure.
    errno = 0;
    const time_t t = timegm(&normalized);
    if (t == static_cast<time_t>(-1) && errno != 0)
        return EINVAL;
    // timegm silently carries impossible fields over (February 30th becomes
    // March 2nd); a date that does not come back unchanged was not a date.
    if (normalized.tm_year != fields.tm_year || normalized.tm_mon != fields.tm_mon ||
        normalized.tm_mday != fields.tm_mday || normalized.tm_hour != fields.tm_hour ||
        normalized.tm_min != fields.tm_min || normalized.tm_sec != fields.tm_sec)
        return EINVAL;
    *seconds = static_cast<std::int64_t>(t);
    return 0;
}

void setTimeZone(const std::optional<std::string>& tz) {
    if (tz)
        setenv("TZ", tz->c_str(), 1);
    else
        unsetenv("TZ");
    // localtime_r need not reread TZ by itself, so the change is applied here.
    tzset();
}

std::optional<std::string> timeZoneSetting() {
    const char* tz = getenv("TZ");
    if (!tz)
        return std::nullopt;
    // An empty TZ comes back as an empty string, distinct from nullopt, so passing the result to
    // setTimeZone restores either state.
    return std::string(tz);
}

}  // namespace telvo::platform
