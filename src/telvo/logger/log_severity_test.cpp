/*
 * Pins the numbers behind the named severities and the text they print. One table drives both
 * toStringData and the stream operator, so the two cannot drift apart unnoticed.
 */
#include "telvo/logger/log_severity.h"

#include <gtest/gtest.h>

#include <sstream>

namespace telvo::logger {
namespace {

TEST(LogSeverity, PrintedNames) {
    struct Case {
        LogSeverity severity;
        const char* name;
    };
    const Case cases[] = {
        {LogSeverity::Severe(), "SEVERE"},     {LogSeverity::Error(), "ERROR"},
        {LogSeverity::Warning(), "warning"},   {LogSeverity::Info(), "info"},
        {LogSeverity::Log(), "info"},          {LogSeverity::Debug(1), "debug"},
        {LogSeverity::Debug(7), "debug"},      {LogSeverity::cast(-5), "UNKNOWN"},
        {LogSeverity::cast(-100), "UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The number goes into the failure text because a name alone can be ambiguous: 0 and -1
        // both print "info".
        EXPECT_EQ(c.severity.toStringData(), StringData(c.name)) << c.severity.toInt();
        std::ostringstream stream;
        stream << c.severity;
        EXPECT_EQ(stream.str(), c.name);
    }
}

TEST(LogSeverity, NumbersAndEquality) {
    EXPECT_EQ(LogSeverity::Severe().toInt(), -4);
    EXPECT_EQ(LogSeverity::Error().toInt(), -3);
    EXPECT_EQ(LogSeverity::Warning().toInt(), -2);
    EXPECT_EQ(LogSeverity::Info().toInt(), -1);
    EXPECT_EQ(LogSeverity::Log().toInt(), 0);
    EXPECT_EQ(LogSeverity::Debug(3).toInt(), 3);
    // Equality compares the numbers, not the names: Debug(0) and Log both hold 0, while Info (-1)
    // and Log (0) differ although they print alike.
    EXPECT_EQ(LogSeverity::Debug(0), LogSeverity::Log());
    EXPECT_NE(LogSeverity::Info(), LogSeverity::Log());
}

}  // namespace
}  // namespace telvo::logger
