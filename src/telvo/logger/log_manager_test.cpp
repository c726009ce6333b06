/*
 * Checks what callers can see of a manager's domains: which pointer a name yields, what a new
 * domain holds, and the bytes a fresh global domain prints. The first two tests build their own
 * LogManager and so leave the process-wide one alone; the last only compares the pointers that the
 * global accessors return.
 */
#include "telvo/logger/log_manager.h"

#include <gtest/gtest.h>

#include "telvo/logger/logstream_builder.h"
#include "telvo/logger/recording_appender_test_support.h"

namespace telvo::logger {
namespace {

TEST(LogManager, NamedDomainsAreCreatedOnceAndStartEmpty) {
    LogManager manager;
    MessageLogDomain* first = manager.getNamedDomain("toolErrorOutput");
    EXPECT_EQ(manager.getNamedDomain("toolErrorOutput"), first);
    EXPECT_NE(manager.getNamedDomain("toolNonErrorOutput"), first);
    EXPECT_NE(manager.getGlobalDomain(), first);

    EXPECT_EQ(first->getMinimumLoggedSeverity(), LogSeverity::Log());
    EXPECT_FALSE(first->abortsOnFailure());
    // With nobody to deliver to, append still reports success.
    EXPECT_TRUE(first->append(MessageEventEphemeral(Date_t(0), LogSeverity::Log(), "", "x")).isOK());
    // No appender was attached: the first one takes slot 0.
    EXPECT_EQ(first->attachAppender(std::make_unique<RecordingAppender>()), 0u);
}

TEST(LogManager, FreshManagerWritesDetailsLinesToStandardOutput) {
    LogManager manager;
    ::testing::internal::CaptureStdout();
    // The temporary builder is destroyed at the semicolon, which delivers the line before the
    // capture is read.
    LogstreamBuilder(manager.getGlobalDomain(), "conn1", LogSeverity::Info()) << "hello \xE2\x82\xAC";
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Only this part is the same in each run; the date before it is parsed instead of compared.
    const std::string tail = " [conn1] info: hello \xE2\x82\xAC\n";
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The line starts with the local ISO-8601 date.
    EXPECT_TRUE(dateFromISOString(out.substr(0, out.size() - tail.size())).isOK()) << out;
}

TEST(LogManager, GlobalManagerIsOneForTheProcess) {
    EXPECT_EQ(globalLogManager(), globalLogManager());
    EXPECT_EQ(globalLogDomain(), globalLogManager()->getGlobalDomain());
}

}  // namespace
}  // namespace telvo::logger
