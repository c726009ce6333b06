/*
 * Tests the date texts, the ISO-8601 reader, the clocks, the script clock's skews and the sleeps
 * against fixed values and against one another. Tests that depend on the time zone share a fixture
 * that starts them in UTC and puts the process's own zone back, since the zone is process-wide
 * state. Expected texts are literals or, for generated dates, a second rendering through strftime
 * and snprintf. Clock readings have no fixed expected value, so they are checked against the wall
 * clock within a tolerance or between two readings. The skew test needs both skews to be 0 on
 * entry and sets them back to 0 at its end.
 */
#include "telvo/foundation/time_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/platform/calendar.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

// Time zones written as POSIX rules, so that the tests need no zone database.
constexpr const char* kUtc = "UTC0";
// Central Europe: +0100 in winter, +0200 from the last Sunday of March to the
// last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// US Eastern: -0500 in winter, -0400 in summer.
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
// India: +0530 all year.
constexpr const char* kIndia = "IST-5:30";

// Each test runs in an explicitly chosen zone and restores the process's own.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting has to be read before useZone replaces it; in the other order TearDown would
        // restore UTC0 instead of the process's own zone.
        _saved = platform::timeZoneSetting();
        useZone(kUtc);
    }
    // GoogleTest also runs this after a failed ASSERT has ended the test body, so a zone chosen
    // halfway through a test does not reach the next one.
    void TearDown() override {
        platform::setTimeZone(_saved);
    }
    static void useZone(const char* tz) {
        platform::setTimeZone(std::string(tz));
    }

private:
    // Holds whatever timeZoneSetting returned, an empty optional included, and hands it back to
    // setTimeZone unchanged.
    std::optional<std::string> _saved;
};

// 2014-01-05T11:34:56.789Z and 2014-07-05T10:00:00Z.
constexpr unsigned long long kWinterMillis = 1388921696789ULL;
// One instant lies in winter and one in summer, so that each zone with a daylight saving rule is
// tested on both of its offsets.
constexpr unsigned long long kSummerMillis = 1404554400000ULL;

TEST_F(TimeZoneTest, UtcISOForms) {
    EXPECT_EQ("1970-01-01T00:00:00.000Z", dateToISOString(Date_t(0), false));
    EXPECT_EQ("1970-01-01T00:00:01.234Z", dateToUtcISOString(Date_t(1234)));
    EXPECT_EQ("2014-01-05T11:34:56.789Z", dateToUtcISOString(Date_t(kWinterMillis)));
    EXPECT_EQ("1970-01-01T00:00:00Z", timeToISOString(0));
    EXPECT_EQ("2014-07-05T10:00:00Z", timeToISOString(kSummerMillis / 1000));
}

TEST_F(TimeZoneTest, LocalISOFormFollowsTheZoneAndSummerTime) {
    struct Case {
        const char* zone;
        unsigned long long millis;
        const char* text;
    };
    // In a POSIX rule the sign counts westward, so CET-1 is one hour east of UTC: 11:34:56.789Z
    // becomes 12:34:56.789+0100. The UTC row shows that the local form writes +0000 and not Z, and
    // the India row covers an offset whose minutes are not zero.
    const Case cases[] = {
        {kUtc, kWinterMillis, "2014-01-05T11:34:56.789+0000"},
        {kCentralEurope, kWinterMillis, "2014-01-05T12:34:56.789+0100"},
        {kCentralEurope, kSummerMillis, "2014-07-05T12:00:00.000+0200"},
        {kUsEastern, kWinterMillis, "2014-01-05T06:34:56.789-0500"},
        {kUsEastern, kSummerMillis, "2014-07-05T06:00:00.000-0400"},
        {kIndia, kSummerMillis, "2014-07-05T15:30:00.000+0530"},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(c.text, dateToLocalISOString(Date_t(c.millis))) << c.zone;
        // The local text reads back as the same instant.
        const StatusWith<Date_t> parsed = dateFromISOString(c.text);
        // ASSERT leaves the test when parsing failed, so getValue is reached only with an OK
        // status.
        ASSERT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
        EXPECT_EQ(c.millis, parsed.getValue().millis) << c.text;
    }
}

// The ISO text as strftime and snprintf write it, field by field.
std::string isoTextByFormat(Date_t date, bool local) {
    // Builds the expected text by a separate route, so that the functions under test are not
    // compared with themselves. The calendar fields come from the platform calls, the date part
    // from strftime, and the milliseconds and the offset from snprintf.
    std::tm tm{};
    const std::int64_t seconds = static_cast<std::int64_t>(date.toTimeT());
    EXPECT_TRUE(local ? platform::localCalendar(seconds, &tm) : platform::utcCalendar(seconds, &tm));
    char text[64];
    // strftime returns the length without the terminating null, so the next write starts on that
    // null and continues the same string.
    std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    length += std::snprintf(text + length, sizeof(text) - length, ".%03d", static_cast<int>(date.millis % 1000));
    if (!local)
        return std::string(text, length) + "Z";
    // utcOffsetSeconds is positive east of UTC. The sign is split off first so that the divisions
    // work on a non-negative number. US Eastern in winter gives -18000, so west is 18000 and the
    // text is -0500; India gives 19800, which is 5 hours and 330 % 60 = 30 minutes, so +0530. An
    // offset of 0 takes the plus sign.
    const long west = -platform::utcOffsetSeconds(tm);
    const long absolute = west < 0 ? -west : west;
    std::snprintf(text + length, sizeof(text) - length, "%c%02ld%02ld", west > 0 ? '-' : '+', absolute / 3600,
                  (absolute / 60) % 60);
    return text;
}

TEST_F(TimeZoneTest, ISOTextOfGeneratedDatesIsTheFormattedText) {
    // From the epoch to past the last four-digit year, and the edges of
    // that year.
    constexpr unsigned long long kYear10000 = 253402300800000ULL;
    // The last entry is one day and 123 milliseconds into the year 10000. East of UTC, the entry
    // one millisecond before that year already has a five-digit local year.
    std::vector<unsigned long long> dates = {0, 999, kYear10000 - 1, kYear10000, kYear10000 + 86400123};
    // A fixed seed yields the same dates in each run, so a failure can be repeated. The seed must
    // not be 0, because the shifts and exclusive ors below would then produce 0 for ever.
    unsigned long long state = 88172645463325252ULL;
    for (int i = 0; i < 60; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The remainder keeps the dates below 1.1 times kYear10000, about 800 years past the last
        // four-digit year, so some of them can need five digits.
        dates.push_back(state % (kYear10000 + kYear10000 / 10));
    }
    for (const char* zone : {kUtc, kCentralEurope, kUsEastern, kIndia}) {
        useZone(zone);
        for (const unsigned long long millis : dates) {
            EXPECT_EQ(isoTextByFormat(Date_t(millis), true), dateToLocalISOString(Date_t(millis))) << zone << millis;
            EXPECT_EQ(isoTextByFormat(Date_t(millis), false), dateToUtcISOString(Date_t(millis))) << millis;
        }
    }
}

TEST_F(TimeZoneTest, FarFutureDatesFormatWithoutEndingTheProcess) {
    const Date_t farFuture(static_cast<unsigned long long>(std::numeric_limits<long long>::max()));
    useZone(kCentralEurope);
    // Only the last five characters of this text are compared, with the zone's winter offset; the
    // local day and hour are left open.
    const std::string local = dateToLocalISOString(farFuture);
    EXPECT_EQ("+0100", local.substr(local.size() - 5));
    // The year is written with all nine digits, not cut to four. The milliseconds are the last
    // three digits of 9223372036854775807.
    EXPECT_EQ("292278994-08-17T07:12:55.807Z", dateToUtcISOString(farFuture));
}

TEST_F(TimeZoneTest, CtimeForms) {
    EXPECT_EQ("Thu Jan  1 00:00:00 1970", timeToCtimeString(0));
    EXPECT_EQ("Thu Jan  1 00:00:01 1970", Date_t(1234).toCtimeString());
    EXPECT_EQ("Thu Jan  1 00:00:01.234", dateToCtimeString(Date_t(1234)));
    // January 2nd: the day is padded with a blank, as in ctime.
    EXPECT_EQ("Jan  2 00:00:00", timeToShortString(86400));
    // A year beyond 9999 has no ctime text.
    constexpr time_t kYear10000 = 253402300800;
    // This boundary has to be tested while the zone is still UTC. In Central Europe the same
    // second is already 00:59:59 on January 1st of the year 10000 and would have no text.
    EXPECT_EQ("Fri Dec 31 23:59:59 9999", timeToCtimeString(kYear10000 - 1));
    EXPECT_EQ("", timeToCtimeString(kYear10000));
    EXPECT_EQ("", timeToShortString(kYear10000));
    // An empty ctime text stays empty: no lone ".000" may be appended to it.
    EXPECT_EQ("", dateToCtimeString(Date_t(kYear10000 * 1000)));
    useZone(kCentralEurope);
    EXPECT_EQ("Sun Jan  5 12:34:56 2014", timeToCtimeString(kWinterMillis / 1000));
    std::ostringstream stream;
    // The stream operator writes local time, so 10:00 UTC appears as 12:00 in the zone chosen
    // above.
    stream << Date_t(kSummerMillis);
    EXPECT_EQ("Sat Jul  5 12:00:00 2014", stream.str());
}

TEST_F(TimeZoneTest, CalendarStructures) {
    std::tm tm;
    useZone(kCentralEurope);
    timeToTm(kSummerMillis / 1000, &tm, true);
    EXPECT_EQ(12, tm.tm_hour);
    EXPECT_EQ(1, tm.tm_isdst);
    // Overwrites the same structure while the zone is still Central Europe; hour 10 instead of 12
    // shows that the UTC form ignores the zone. tm_year counts from 1900 and tm_mon from 0, so 114
    // and 6 mean July 2014.
    dateToUtcTm(Date_t(kSummerMillis), &tm);
    EXPECT_EQ(114, tm.tm_year);
    EXPECT_EQ(6, tm.tm_mon);
    EXPECT_EQ(10, tm.tm_hour);
}

TEST_F(TimeZoneTest, TerseCurrentTime) {
    const std::string withColons = terseCurrentTime(true);
    const std::string withDashes = terseCurrentTime(false);
    // The text depends on the moment of the call, so only its shape is checked: 10 characters of
    // date, the T and 8 of time. The sizes are asserted first because the indexes below would
    // otherwise read past a shorter string. The two texts are not compared, as a second may pass
    // between the calls.
    ASSERT_EQ(19u, withColons.size());
    ASSERT_EQ(19u, withDashes.size());
    EXPECT_EQ('T', withColons[10]);
    EXPECT_EQ(':', withColons[13]);
    EXPECT_EQ(':', withColons[16]);
    EXPECT_EQ('-', withDashes[13]);
    EXPECT_EQ('-', withDashes[16]);
    EXPECT_EQ(std::string::npos, withDashes.find(':'));
}

TEST(DateTest, NegativeDateHasNoTimeT) {
    // The cast turns -1000 into 2^64 - 1000, which toTimeT must refuse because it reads as
    // negative. asInt64 below gives -1000 back from the same bits.
    EXPECT_THROW(Date_t(static_cast<unsigned long long>(-1000)).toTimeT(), AssertionException);
    EXPECT_EQ(1, Date_t(1999).toTimeT());
    EXPECT_EQ(-1000, Date_t(static_cast<unsigned long long>(-1000)).asInt64());
}

// Used by both parsing tests: the accepting one compares millis, the refusing one compares reason
// and never reads millis.
struct ParseCase {
    const char* text;
    unsigned long long millis;  // expected value when reason is null
    const char* reason;
};

TEST_F(TimeZoneTest, DateFromISOStringAcceptsItsForms) {
    // A positive offset is subtracted to reach UTC: 10:20:30.5+0100 is 09:20:30.500Z, and
    // 10:20-0030 is 10:50Z. A fraction is read as decimal places, so .5 means 500 milliseconds and
    // .12 means 120. Missing seconds count as 0.
    const ParseCase cases[] = {
        {"1970-01-01T00:00:00Z", 0, nullptr},
        {"1970-01-01T00:00Z", 0, nullptr},
        {"2014-03-05T10:20:30.5+0100", 1394011230500ULL, nullptr},
        {"2014-03-05T10:20-0030", 1394016600000ULL, nullptr},
        {"2014-03-05T10:20:30.12Z", 1394014830120ULL, nullptr},
        {"2014-03-05T10:20:30.123Z", 1394014830123ULL, nullptr},
        {"2014-03-05T10:20:30+0000", 1394014830000ULL, nullptr},
        // The sign covers the minutes also when the hours are zero.
        {"2014-03-05T10:20-0045", 1394017500000ULL, nullptr},
        {"2012-02-29T00:00Z", 1330473600000ULL, nullptr},
        {"9999-12-31T23:59:59.999Z", 253402300799999ULL, nullptr},
    };
    // The result does not depend on the process's zone.
    for (const char* zone : {kUtc, kCentralEurope, kUsEastern}) {
        useZone(zone);
        for (const ParseCase& c : cases) {
            const StatusWith<Date_t> parsed = dateFromISOString(c.text);
            ASSERT_TRUE(parsed.isOK()) << c.text << ": " << parsed.getStatus().toString();
            EXPECT_EQ(c.millis, parsed.getValue().millis) << c.text;
        }
    }
}

TEST_F(TimeZoneTest, DateFromISOStringRefusals) {
    // Reasons are compared in full, double blanks included, so a new wording or a different order
    // of checks fails here. February 30th passes the day range that refuses 32 and fails only in
    // the conversion to epoch time. 00:59:59.999+0100 is one millisecond before the epoch, the
    // closest refused case.
    const ParseCase cases[] = {
        {"2014-03-05", 0, "Hour string should be two digits:  2014-03-05"},
        {"1969-12-31T23:59Z", 0, "Year out of range:  1969"},
        {"2014-03-05T10:20", 0, "Missing required time zone specifier for date"},
        {"2014-03-05T10:20:30.", 0,
         "Invalid date:  2014-03-05T10:20:30..  Ends with \".\" character"},
        {"2014-03-05T10:20:", 0, "Invalid date:  2014-03-05T10:20:.  Ends with \":\" character"},
        {"2014-02-30T00:00Z", 0,
         "Error converting calendar time to epoch time for date:  2014-02-30T00:00Z.  "
         "Error code:  22"},
        {"2014-04-31T00:00Z", 0,
         "Error converting calendar time to epoch time for date:  2014-04-31T00:00Z.  "
         "Error code:  22"},
        {"2014-03-05T10:20:30.1234Z", 0, "Millisecond string should be at most three digits:  1234"},
        {"2014-03-05T10:20:30.1aZ", 0, "Millisecond string should be at most three digits:  1a"},
        {"2014-03-05T10:20+01", 0, "Time zone adjustment string should be four digits:  +01"},
        {"2014-03-05T10:20+01a0", 0, "Time zone adjustment string should be four digits:  +01a0"},
        {"2014-03-05T10:20+2400", 0, "Time zone hours adjustment out of range:  24"},
        {"2014-03-05T10:20-2400", 0, "Time zone hours adjustment out of range:  -24"},
        {"2014-03-05T10:20+0160", 0, "Time zone minutes adjustment out of range:  60"},
        {"2014-03-05T10:20Zx", 0, "Found trailing characters in time zone specifier:  Zx"},
        {"2014-03-05T10:20:Z", 0, "Missing seconds in date: 2014-03-05T10:20:Z"},
        {"2014-03-05T10:20:30.Z", 0, "Missing seconds in date: 2014-03-05T10:20:30.Z"},
        {"14-03-05T10:20Z", 0, "Year string should be four digits:  14"},
        {"2014-3-05T10:20Z", 0, "Month string should be two digits:  3"},
        {"2014-13-05T10:20Z", 0, "Month out of range:  13"},
        {"2014-00-05T10:20Z", 0, "Month out of range:  0"},
        {"2014-03-5T10:20Z", 0, "Day string should be two digits:  5"},
        {"2014-03-32T10:20Z", 0, "Day out of range:  32"},
        {"2014-03-05T24:20Z", 0, "Hour out of range:  24"},
        {"2014-03-05T10:2xZ", 0, "Minute string should be two digits:  2x"},
        {"2014-03-05T10:60Z", 0, "Minute out of range:  60"},
        {"2014-03-05T10:20:3Z", 0, "Second string should be two digits:  3"},
        {"2014-03-05T10:20:60Z", 0, "Second out of range:  60"},
        {"", 0, "Year string should be four digits:  "},
        // A zone east of UTC moves the first minutes of 1970 before the epoch.
        {"1970-01-01T00:00+0100", 0, "Date is before the epoch:  1970-01-01T00:00+0100"},
        {"1970-01-01T00:59:59.999+0100", 0,
         "Date is before the epoch:  1970-01-01T00:59:59.999+0100"},
    };
    for (const char* zone : {kUtc, kCentralEurope}) {
        useZone(zone);
        for (const ParseCase& c : cases) {
            const StatusWith<Date_t> parsed = dateFromISOString(c.text);
            // EXPECT rather than ASSERT lets the loop go on, so one run reports each failing text.
            EXPECT_EQ(ErrorCode::BadValue, parsed.getStatus().code()) << c.text;
            EXPECT_EQ(c.reason, parsed.getStatus().reason()) << c.text;
        }
    }
    // One hour east of UTC, 01:00 local time is the epoch itself.
    const StatusWith<Date_t> epoch = dateFromISOString("1970-01-01T01:00+0100");
    ASSERT_TRUE(epoch.isOK());
    EXPECT_EQ(0u, epoch.getValue().millis);
}

TEST(ClockTest, ClocksAgree) {
    const unsigned long long millis = curTimeMillis64();
    const unsigned long long micros = curTimeMicros64();
    // The unsigned difference wraps when the microsecond clock is behind, and the cast makes it a
    // small negative number again: 3 milliseconds behind gives 2^64 - 3, read as -3.
    const long long differenceMillis = static_cast<long long>(micros / 1000 - millis);
    EXPECT_LT(std::llabs(differenceMillis), 1000) << millis << " " << micros;
    // The largest value is 1023 * 1,000,000 + 999,999, one below this bound.
    EXPECT_LT(curTimeMicros32(), 1024u * 1000 * 1000);
    // Years after 2020 and before 2200: the wall clock is in milliseconds.
    EXPECT_GT(millis, 1577836800000ULL);
    EXPECT_LT(millis, 7258118400000ULL);
}

TEST(ClockTest, CurTimeMicrosNeverRunsBackwardsBetweenReadings) {
    unsigned long long previous = curTimeMicros64();
    for (int i = 0; i < 1000; ++i) {
        const unsigned long long current = curTimeMicros64();
        // Equal readings are allowed, since two calls can fall within the same microsecond.
        EXPECT_GE(current, previous);
        previous = current;
    }
}

// Readers take no lock: threads reading at once, the first of them possibly
// pinning the clock, each see their own readings never run backwards and
// every reading agree with the wall clock.
TEST(ClockTest, ReadersOnSeveralThreadsSeeOneClock) {
    constexpr int kThreads = 4;
    constexpr int kReadings = 2000;
    const unsigned long long startMillis = curTimeMillis64();
    // Both vectors get their full size before a thread starts and are not resized afterwards, so
    // each thread can write its own element without a lock.
    std::vector<std::string> failures(kThreads);
    std::vector<unsigned long long> lastReadings(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run. The
        // vectors are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&failures, &lastReadings, t] {
            unsigned long long previous = curTimeMicros64();
            for (int i = 0; i < kReadings && failures[t].empty(); ++i) {
                const unsigned long long current = curTimeMicros64();
                if (current < previous)
                    failures[t] = std::to_string(current) + " after " + std::to_string(previous);
                previous = current;
            }
            lastReadings[t] = previous;
        });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    const unsigned long long endMillis = curTimeMillis64();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ("", failures[t]) << "thread " << t;
        const unsigned long long lastMillis = lastReadings[t] / 1000;
        // The tolerance is added to the smaller side instead of subtracted from the larger, so the
        // unsigned values cannot wrap.
        EXPECT_LE(startMillis, lastMillis + 1000) << "thread " << t;
        EXPECT_LE(lastMillis, endMillis + 1000) << "thread " << t;
    }
}

// Whether jsTime, read between two wall-clock readings, is skewed by exactly
// the given milliseconds.
::testing::AssertionResult jsTimeSkewedBy(long long skewMillis) {
    // Signed values are needed because a skew may be negative. Since jsTime is read between the
    // two wall-clock readings, no tolerance is needed: with readings 100 and 101 and a skew of
    // 3000, it must lie from 3100 to 3101.
    const long long before = static_cast<long long>(curTimeMillis64());
    const long long js = jsTime().asInt64();
    const long long after = static_cast<long long>(curTimeMillis64());
    if (before + skewMillis <= js && js <= after + skewMillis)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "jsTime " << js << " outside [" << before << ", "
                                         << after << "] + " << skewMillis;
}

TEST(JsTimeTest, SkewsMoveTheScriptClock) {
    ASSERT_EQ(0, getJsTimeGlobalSkew());
    ASSERT_EQ(0, getJsTimeThreadSkew());
    EXPECT_TRUE(jsTimeSkewedBy(0));

    setJsTimeThreadSkew(5000);
    EXPECT_EQ(5000, getJsTimeThreadSkew());
    EXPECT_TRUE(jsTimeSkewedBy(5000));

    // Starts at a value the test does not expect, so the check after the join passes only if the
    // thread really stored its 0.
    long long otherThreadSkew = -1;
    bool otherThreadUnskewed = false;
    std::thread other([&] {
        otherThreadSkew = getJsTimeThreadSkew();
        otherThreadUnskewed = jsTimeSkewedBy(0);
    });
    other.join();
    EXPECT_EQ(0, otherThreadSkew);
    EXPECT_TRUE(otherThreadUnskewed);

    setJsTimeGlobalSkew(-2000);
    EXPECT_EQ(-2000, getJsTimeGlobalSkew());
    // The two skews add up: 5000 - 2000 = 3000.
    EXPECT_TRUE(jsTimeSkewedBy(3000));
    // The global skew and this thread's skew would both outlast the test and shift jsTime for
    // later tests on this thread. A failed EXPECT above does not skip these resets.
    setJsTimeGlobalSkew(0);
    setJsTimeThreadSkew(0);
}

TEST(SleepTest, TooLongASleepEndsTheProcess) {
    // 0x100000000 is 2^32, the first count above the limit. EXPECT_EXIT runs the call in a child
    // process, so the abort does not end the test program.
    EXPECT_EXIT(sleepmillis(0x100000000LL), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(SleepTest, NonPositiveSleepsReturn) {
    const struct {
        const char* call;
        std::function<void()> sleep;
    } cases[] = {
        {"sleepmillis(0)", [] { sleepmillis(0); }},
        {"sleepmillis(-5)", [] { sleepmillis(-5); }},
        {"sleepmicros(0)", [] { sleepmicros(0); }},
        {"sleepmicros(-5)", [] { sleepmicros(-5); }},
        {"sleepsecs(0)", [] { sleepsecs(0); }},
    };
    // The negative counts matter most: -5 turned into an unsigned number would be an enormous wait
    // instead of an immediate return.
    for (const auto& c : cases)
        EXPECT_TRUE(unittest::returnsWithin(c.sleep)) << c.call;
}

TEST_F(TimeZoneTest, ParseHoursMinutes) {
    useZone(kCentralEurope);
    struct Case {
        const char* text;
        bool accepted;
        int hours;
        int minutes;
    };
    // "9:00:30" is accepted because text after the minutes is ignored, and " 9: 05" because blanks
    // may precede either number. "-1:00" and "9:-5" do read as numbers and are refused by the
    // range check.
    const Case cases[] = {
        {"9:00", true, 9, 0},   {"09:00", true, 9, 0}, {"23:59", true, 23, 59},
        {"9:00:30", true, 9, 0}, {" 9: 05", true, 9, 5}, {"28:35", false, 0, 0},
        {"10:60", false, 0, 0}, {"24:00", false, 0, 0}, {"-1:00", false, 0, 0},
        {"9:-5", false, 0, 0},  {"ab", false, 0, 0},   {"9", false, 0, 0},
        {"", false, 0, 0},
    };
    // 100 hours after today's midnight is more than four days ahead, a value no accepted text can
    // yield, so a result that was never stored cannot pass for a parsed one.
    const localDateTime untouched = currentLocalDate() + std::chrono::hours(100);
    for (const Case& c : cases) {
        localDateTime result = untouched;
        EXPECT_EQ(c.accepted, parseHoursMinutes(c.text, &result)) << c.text;
        if (c.accepted) {
            EXPECT_EQ(currentLocalDate() + std::chrono::hours(c.hours) +
                          std::chrono::minutes(c.minutes),
                      result)
                << c.text;
        } else {
            // A refusal must not store half a result either: in "10:60" the hour is valid, yet the
            // output has to stay as it was.
            EXPECT_EQ(untouched, result) << c.text;
        }
    }
}

}  // namespace
}  // namespace telvo
