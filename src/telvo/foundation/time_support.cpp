#include "telvo/foundation/time_support.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "telvo/foundation/parse_number.h"
#include "telvo/platform/calendar.h"
#include "telvo/platform/clock.h"
#include "telvo/platform/sleep.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

constexpr long long kMillisPerSecond = 1000;
constexpr long long kMicrosPerSecond = 1'000'000;
constexpr long long kMicrosPerMilli = 1000;
constexpr long long kNanosPerMicro = 1000;

// Long enough for every date a Date_t can hold: a nine-digit year, the time,
// the milliseconds and a zone offset.
constexpr std::size_t kDateTextBufferSize = 64;

std::int64_t wallClockMicros() {
    const platform::WallClockReading now = platform::readWallClock();
    return now.seconds * kMicrosPerSecond + now.nanoseconds / kNanosPerMicro;
}

// curTimeMicros64 reads the performance counter and converts it to wall-clock
// time through a pinning of the counter to the wall clock, renewed once the
// counter has run for a minute since the last one. One thread at a time
// renews it, under the recalibration mutex; readers take no lock. The pinning
// is published through a sequence word, odd while the renewing thread stores
// the pinning: a reader that sees the word odd or changed across its reading
// of the pinning reads again.
struct ClockCalibration {
    std::int64_t wallMicros = 0;
    std::uint64_t counter = 0;
    std::uint64_t periodTicks = 0;  // 0 until the first reading calibrates
};

constexpr std::uint64_t kRecalibrationPeriodTicks = Timer::countsPerSecond * 60;

std::mutex recalibrationMutex;
std::atomic<std::uint64_t> calibrationSequence{0};
std::atomic<std::int64_t> calibrationWallMicros{0};
std::atomic<std::uint64_t> calibrationCounter{0};
std::atomic<std::uint64_t> calibrationPeriodTicks{0};

// A pinning as one renewal stored it. The acquiring loads of the pinning keep
// the second reading of the sequence after them; a store of the pinning, being
// releasing, follows the odd sequence word that announced it.
ClockCalibration readCalibration() {
    while (true) {
        const std::uint64_t before = calibrationSequence.load(std::memory_order_acquire);
        ClockCalibration pinning;
        pinning.wallMicros = calibrationWallMicros.load(std::memory_order_acquire);
        pinning.counter = calibrationCounter.load(std::memory_order_acquire);
        pinning.periodTicks = calibrationPeriodTicks.load(std::memory_order_acquire);
        if ((before & 1) == 0 && calibrationSequence.load(std::memory_order_relaxed) == before)
            return pinning;
    }
}

std::uint64_t recalibrate() {
    std::lock_guard<std::mutex> recalibrationLock(recalibrationMutex);
    // Waiting for the wall clock to change lands on one of its tick edges.
    const std::int64_t first = wallClockMicros();
    std::int64_t wall = first;
    while (wall == first)
        wall = wallClockMicros();
    const std::uint64_t counter = Timer::now();
    const std::uint64_t sequence = calibrationSequence.load(std::memory_order_relaxed);
    calibrationSequence.store(sequence + 1, std::memory_order_relaxed);
    calibrationWallMicros.store(wall, std::memory_order_release);
    calibrationCounter.store(counter, std::memory_order_release);
    calibrationPeriodTicks.store(kRecalibrationPeriodTicks, std::memory_order_release);
    calibrationSequence.store(sequence + 2, std::memory_order_release);
    return counter;
}

std::atomic<long long> jsTimeGlobalSkew{0};
thread_local long long jsTimeThreadSkew = 0;

std::string formatTimeT(time_t time, const char* format, std::size_t expectedLength,
                        int failureCode) {
    std::tm tm;
    timeToTm(time, &tm, false);
    char buffer[kDateTextBufferSize];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), format, &tm);
    if (length != expectedLength)
        fassertFailed(failureCode);
    return std::string(buffer, length);
}

}  // namespace

time_t Date_t::toTimeT() const {
    verify((long long)millis >= 0);
    return static_cast<time_t>(millis / kMillisPerSecond);
}

std::string Date_t::toCtimeString() const {
    return timeToCtimeString(toTimeT());
}

std::ostream& operator<<(std::ostream& stream, Date_t date) {
    return stream << date.toString();
}

time_t curTimeSeconds() {
    return static_cast<time_t>(curTimeMillis64() / kMillisPerSecond);
}

unsigned long long curTimeMillis64() {
    const platform::WallClockReading now = platform::readWallClock();
    return static_cast<unsigned long long>(now.seconds * kMillisPerSecond +
                                           now.nanoseconds / (kNanosPerMicro * kMicrosPerMilli));
}

unsigned long long curTimeMicros64() {
    std::uint64_t counter = Timer::now();
    ClockCalibration pinning = readCalibration();
    if (counter - pinning.counter > pinning.periodTicks) {
        counter = recalibrate();
        pinning = readCalibration();
    }
    // Another thread may have pinned the clock again after our reading; its
    // pinning is then newer than our counter value and stands for it.
    const std::uint64_t sincePinning = counter > pinning.counter ? counter - pinning.counter : 0;
    return static_cast<unsigned long long>(pinning.wallMicros) + Timer::ticksToMicros(sincePinning);
}

unsigned curTimeMicros32() {
    const platform::WallClockReading now = platform::readWallClock();
    constexpr std::int64_t kWrapSeconds = 1024;
    return static_cast<unsigned>((now.seconds % kWrapSeconds) * kMicrosPerSecond +
                                 now.nanoseconds / kNanosPerMicro);
}

Date_t jsTime() {
    return Date_t(curTimeMillis64() + static_cast<unsigned long long>(jsTimeThreadSkew) +
                  static_cast<unsigned long long>(jsTimeGlobalSkew.load()));
}

void setJsTimeGlobalSkew(long long skewMillis) {
    jsTimeGlobalSkew.store(skewMillis);
}

long long getJsTimeGlobalSkew() {
    return jsTimeGlobalSkew.load();
}

void setJsTimeThreadSkew(long long skewMillis) {
    jsTimeThreadSkew = skewMillis;
}

long long getJsTimeThreadSkew() {
    return jsTimeThreadSkew;
}

void sleepsecs(int seconds) {
    platform::sleepForMicros(static_cast<std::int64_t>(seconds) * kMicrosPerSecond);
}

void sleepmillis(long long millis) {
    constexpr long long kMaxSleepMillis = 0xFFFFFFFFLL;
    if (millis > kMaxSleepMillis)
        fassertFailed(16228);
    platform::sleepForMicros(millis * kMicrosPerMilli);
}

void sleepmicros(long long micros) {
    platform::sleepForMicros(micros);
}

std::string terseCurrentTime(bool colonsOk) {
    constexpr std::size_t kTerseLength = 19;
    const time_t now = static_cast<time_t>(platform::readWallClock().seconds);
    return formatTimeT(now, colonsOk ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%dT%H-%M-%S", kTerseLength,
                       16226);
}

std::string timeToISOString(time_t time) {
    constexpr std::size_t kISOLength = 20;
    return formatTimeT(time, "%Y-%m-%dT%H:%M:%SZ", kISOLength, 16227);
}

std::string dateToISOString(Date_t date, bool local) {
    const time_t seconds = date.toTimeT();
    std::tm tm;
    timeToTm(seconds, &tm, local);

    char buffer[kDateTextBufferSize];
    const int year = tm.tm_year + 1900;
    // tm_gmtoff is east of UTC and already holds any daylight saving.
    const long westOfUtc = local ? -platform::utcOffsetSeconds(tm) : 0;
    const long absolute = westOfUtc < 0 ? -westOfUtc : westOfUtc;
    // A four-digit year's text (with an offset under 100 hours) is
    // fixed-width: written digit by digit, as strftime and snprintf would
    // write it; any other through them.
    if (year >= 1000 && year <= 9999 && absolute < 100 * 3600) {
        const int millis = static_cast<int>(date.millis % kMillisPerSecond);
        char* out = buffer;
        const auto put = [&out](int value, int width, char after) {
            for (int i = width - 1; i >= 0; --i, value /= 10)
                out[i] = static_cast<char>('0' + value % 10);
            out += width;
            if (after != '\0')
                *out++ = after;
        };
        put(year, 4, '-');
        put(tm.tm_mon + 1, 2, '-');
        put(tm.tm_mday, 2, 'T');
        put(tm.tm_hour, 2, ':');
        put(tm.tm_min, 2, ':');
        put(tm.tm_sec, 2, '.');
        put(millis, 3, '\0');
        if (local) {
            *out++ = westOfUtc > 0 ? '-' : '+';
            put(static_cast<int>(absolute / 3600), 2, '\0');
            put(static_cast<int>((absolute / 60) % 60), 2, '\0');
        } else {
            *out++ = 'Z';
        }
        return std::string(buffer, out);
    }
    std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &tm);
    if (length == 0)
        fassertFailed(16981);

    const int millisWritten = std::snprintf(buffer + length, sizeof(buffer) - length, ".%03d",
                                            static_cast<int>(date.millis % kMillisPerSecond));
    if (millisWritten < 0 || static_cast<std::size_t>(millisWritten) >= sizeof(buffer) - length)
        fassertFailed(16982);
    length += static_cast<std::size_t>(millisWritten);

    if (local) {
        constexpr std::size_t kZoneRoom = 6;  // sign, hhmm and the terminating zero
        if (sizeof(buffer) - length < kZoneRoom)
            fassertFailed(16983);
        std::snprintf(buffer + length, sizeof(buffer) - length, "%c%02ld%02ld",
                      westOfUtc > 0 ? '-' : '+', absolute / 3600, (absolute / 60) % 60);
        length += kZoneRoom - 1;
    } else {
        constexpr std::size_t kZuluRoom = 2;
        if (sizeof(buffer) - length < kZuluRoom)
            fassertFailed(16984);
        buffer[length++] = 'Z';
    }
    return std::string(buffer, length);
}

std::string dateToUtcISOString(Date_t date) {
    return dateToISOString(date, false);
}

std::string dateToLocalISOString(Date_t date) {
    return dateToISOString(date, true);
}

std::string timeToCtimeString(time_t time) {
    return platform::ctimeText(static_cast<std::int64_t>(time));
}

std::string timeToShortString(time_t time) {
    constexpr std::size_t kWithoutYear = 19;
    constexpr std::size_t kWeekdayAndBlank = 4;
    const std::string text = timeToCtimeString(time);
    if (text.size() < kWithoutYear)
        return std::string();
    return text.substr(kWeekdayAndBlank, kWithoutYear - kWeekdayAndBlank);
}

std::string dateToCtimeString(Date_t date) {
    constexpr std::size_t kWithoutYear = 19;
    const std::string text = date.toCtimeString();
    if (text.size() < kWithoutYear)
        return std::string();
    char millis[8];
    std::snprintf(millis, sizeof(millis), ".%03d",
                  static_cast<int>(date.millis % kMillisPerSecond));
    return text.substr(0, kWithoutYear) + millis;
}

void timeToTm(time_t time, std::tm* out, bool local) {
    const std::int64_t seconds = static_cast<std::int64_t>(time);
    const bool converted =
        local ? platform::localCalendar(seconds, out) : platform::utcCalendar(seconds, out);
    if (!converted)
        std::memset(out, 0, sizeof(*out));
}

void dateToUtcTm(Date_t date, std::tm* out) {
    timeToTm(date.toTimeT(), out, false);
}

std::chrono::local_days currentLocalDate() {
    std::tm tm;
    if (!platform::localCalendar(platform::readWallClock().seconds, &tm))
        throw std::runtime_error("could not convert calendar time to local time");
    using namespace std::chrono;
    return local_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                      day(static_cast<unsigned>(tm.tm_mday)));
}

bool parseHoursMinutes(const std::string& text, localDateTime* out) {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(text.c_str(), "%d:%d", &hours, &minutes) != 2)
        return false;
    // Only a time of day: negative hours or minutes name none.
    constexpr int kHoursPerDay = 24;
    constexpr int kMinutesPerHour = 60;
    if (hours < 0 || hours >= kHoursPerDay || minutes < 0 || minutes >= kMinutesPerHour)
        return false;
    *out = currentLocalDate() + std::chrono::hours(hours) + std::chrono::minutes(minutes);
    return true;
}

namespace {

// One token of an ISO-8601 date: its text and the position of the terminator
// that ended it, npos when the text ran out first.
struct DateToken {
    StringData text;
    StringData::size_type end;
};

// A token starts just after the previous token's terminator, or at the start
// of the text again when the previous token ran to the end.
DateToken readDateToken(StringData date, StringData::size_type previousEnd,
                        const char* terminators) {
    const StringData::size_type start = previousEnd == StringData::npos ? 0 : previousEnd + 1;
    StringData::size_type end = start;
    while (end < date.size() && std::strchr(terminators, date[end]) == nullptr)
        ++end;
    if (end >= date.size())
        return DateToken{date.substr(start), StringData::npos};
    return DateToken{date.substr(start, end - start), end};
}

bool isAllDigits(StringData text) {
    for (StringData::size_type i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

Status badDate(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// A decimal int; a parse failure keeps its reason but becomes BadValue.
Status parseDateNumber(StringData text, int* value) {
    const Status status = parseNumberFromStringWithBase(text, 10, value);
    if (!status.isOK())
        return badDate(status.reason());
    return Status::OK();
}

struct CalendarField {
    const char* name;
    const char* digitsText;  // "four" or "two"
    std::size_t digits;
    int minimum;
    int maximum;
};

// A calendar field of exactly field.digits digits within its range.
Status parseCalendarField(StringData token, const CalendarField& field, int* value) {
    if (token.size() != field.digits || !isAllDigits(token)) {
        return badDate(std::string(field.name) + " string should be " + field.digitsText +
                       " digits:  " + token.toString());
    }
    Status status = parseDateNumber(token, value);
    if (!status.isOK())
        return status;
    if (*value < field.minimum || *value > field.maximum)
        return badDate(std::string(field.name) + " out of range:  " + std::to_string(*value));
    return Status::OK();
}

std::string endsWithMessage(StringData date, char last) {
    return "Invalid date:  " + date.toString() + ".  Ends with \"" + last + "\" character";
}

bool endsWithSeparator(StringData date, const DateToken& token, char separator) {
    return token.end != StringData::npos && date[token.end] == separator;
}

// The non-empty token after the separator at separatorAt.
Status readTokenAfterSeparator(StringData date, StringData::size_type separatorAt,
                               const char* terminators, DateToken* token) {
    if (separatorAt == date.size() - 1)
        return badDate(endsWithMessage(date, date[separatorAt]));
    *token = readDateToken(date, separatorAt, terminators);
    if (token->text.empty())
        return badDate("Missing seconds in date: " + date.toString());
    return Status::OK();
}

// The seconds to add to the local reading to give UTC.
Status parseZoneAdjustment(StringData zone, long long* adjustmentSeconds) {
    if (zone.empty())
        return badDate("Missing required time zone specifier for date");
    const char first = zone[0];
    if (first == '+' || first == '-') {
        constexpr std::size_t kOffsetLength = 5;
        if (zone.size() != kOffsetLength || !isAllDigits(zone.substr(1))) {
            return badDate("Time zone adjustment string should be four digits:  " +
                           zone.toString());
        }
        int hours = 0;
        Status status = parseDateNumber(zone.substr(0, 3), &hours);
        if (!status.isOK())
            return status;
        if (hours < -23 || hours > 23)
            return badDate("Time zone hours adjustment out of range:  " + std::to_string(hours));
        int minutes = 0;
        status = parseDateNumber(zone.substr(3, 2), &minutes);
        if (!status.isOK())
            return status;
        if (minutes > 59) {
            return badDate("Time zone minutes adjustment out of range:  " +
                           std::to_string(minutes));
        }
        // The sign covers the minutes as well, also when the hours are "00".
        const long long sign = first == '+' ? 1 : -1;
        const long long absoluteHours = hours < 0 ? -hours : hours;
        *adjustmentSeconds = -sign * (absoluteHours * 60 + minutes) * 60;
        return Status::OK();
    }
    if (first == 'Z') {
        if (zone.size() != 1) {
            return badDate("Found trailing characters in time zone specifier:  " +
                           zone.toString());
        }
        *adjustmentSeconds = 0;
        return Status::OK();
    }
    return badDate("Invalid time zone string:  \"" + zone.toString() +
                   "\".  Found invalid character at the beginning of time zone specifier: " +
                   first);
}

Status parseMillis(StringData token, int* millis) {
    *millis = 0;
    if (token.empty())
        return Status::OK();
    if (token.size() > 3 || !isAllDigits(token)) {
        return badDate("Millisecond string should be at most three digits:  " +
                       token.toString());
    }
    Status status = parseDateNumber(token, millis);
    if (!status.isOK())
        return status;
    // Fewer digits are tenths or hundredths.
    static constexpr int kScaleByDigits[] = {0, 100, 10, 1};
    *millis *= kScaleByDigits[token.size()];
    return Status::OK();
}

}  // namespace

namespace {

// What an ISO-8601 text says: UTC calendar fields before the zone is applied,
// the zone's adjustment and the milliseconds.
struct DateParts {
    std::tm fields{};
    long long adjustmentSeconds = 0;
    int millis = 0;
};

Status parseDateParts(StringData date, DateParts* parts) {
    const DateToken year = readDateToken(date, StringData::npos, "-");
    const DateToken month = readDateToken(date, year.end, "-");
    const DateToken day = readDateToken(date, month.end, "T");
    const DateToken hour = readDateToken(date, day.end, ":");
    const DateToken minute = readDateToken(date, hour.end, ":+-Z");

    // Seconds follow a ':' after the minutes, milliseconds a '.' after the
    // seconds; the zone is the rest of the text from the last token's end.
    StringData secondText;
    StringData millisText;
    DateToken last = minute;
    if (endsWithSeparator(date, minute, ':')) {
        if (Status s = readTokenAfterSeparator(date, minute.end, ".+-Z", &last); !s.isOK())
            return s;
        secondText = last.text;
        if (endsWithSeparator(date, last, '.')) {
            if (Status s = readTokenAfterSeparator(date, last.end, "+-Z", &last); !s.isOK())
                return s;
            millisText = last.text;
        }
    }
    const StringData zone = last.end == StringData::npos ? StringData() : date.substr(last.end);

    static constexpr CalendarField kYear{"Year", "four", 4, 1970, 9999};
    static constexpr CalendarField kMonth{"Month", "two", 2, 1, 12};
    static constexpr CalendarField kDay{"Day", "two", 2, 1, 31};
    static constexpr CalendarField kHour{"Hour", "two", 2, 0, 23};
    static constexpr CalendarField kMinute{"Minute", "two", 2, 0, 59};
    static constexpr CalendarField kSecond{"Second", "two", 2, 0, 59};

    std::tm& fields = parts->fields;
    int yearNumber = 0;
    int monthNumber = 0;
    if (Status s = parseCalendarField(year.text, kYear, &yearNumber); !s.isOK())
        return s;
    if (Status s = parseCalendarField(month.text, kMonth, &monthNumber); !s.isOK())
        return s;
    if (Status s = parseCalendarField(day.text, kDay, &fields.tm_mday); !s.isOK())
        return s;
    if (Status s = parseCalendarField(hour.text, kHour, &fields.tm_hour); !s.isOK())
        return s;
    if (Status s = parseCalendarField(minute.text, kMinute, &fields.tm_min); !s.isOK())
        return s;
    if (!secondText.empty()) {
        if (Status s = parseCalendarField(secondText, kSecond, &fields.tm_sec); !s.isOK())
            return s;
    }
    fields.tm_year = yearNumber - 1900;
    fields.tm_mon = monthNumber - 1;

    if (Status s = parseZoneAdjustment(zone, &parts->adjustmentSeconds); !s.isOK())
        return s;
    return parseMillis(millisText, &parts->millis);
}

}  // namespace

StatusWith<Date_t> dateFromISOString(StringData date) {
    DateParts parts;
    if (Status s = parseDateParts(date, &parts); !s.isOK())
        return s;

    std::int64_t seconds = 0;
    const int conversionError = platform::utcCalendarToSeconds(parts.fields, &seconds);
    if (conversionError != 0) {
        return badDate("Error converting calendar time to epoch time for date:  " +
                       date.toString() + ".  Error code:  " + std::to_string(conversionError));
    }

    // A zone east of UTC can move the first minutes of 1970 before the epoch,
    // which an unsigned count cannot hold.
    const long long result =
        (seconds + parts.adjustmentSeconds) * kMillisPerSecond + parts.millis;
    if (result < 0)
        return badDate("Date is before the epoch:  " + date.toString());
    return Date_t(static_cast<unsigned long long>(result));
}

}  // namespace telvo
