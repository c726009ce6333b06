#include <gtest/gtest.h>

#include "telvo/client/replica_set_monitor_settings.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, GetParameterStarListsEveryParameter) {
    const BSONObj reply = run("{getParameter: '*x'}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
    for (const auto& [name, parameter] : ServerParameterSet::getGlobal()->getMap())
        EXPECT_TRUE(reply.hasFieldNamed(name)) << name;
    EXPECT_TRUE(reply.hasFieldNamed("traceExceptions"));
    EXPECT_TRUE(reply.hasFieldNamed("replMonitorMaxFailedChecks"));
    EXPECT_FALSE(reply.hasFieldNamed("journalCommitInterval"));
    EXPECT_EQ("disabled", run("{getParameter: 1, sslMode: 0}", "admin").getField("sslMode").str());
}

TEST_F(CommandTest, GetParameterNeedsSomethingThatExists) {
    for (const char* request : {"{getParameter: 1}", "{getParameter: 1, nosuch: 1}"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ("no option found to get", run(request, "admin").getField("errmsg").str());
    }
    EXPECT_EQ("getParameter may only be run against the admin database.",
              run("{getParameter: '*'}").getField("errmsg").str());
}

TEST_F(CommandTest, SetParameterAnswersTheFirstOldValue) {
    const unittest::LogLevel level(0);
    const BSONObj reply = run("{setParameter: 1, logLevel: 2, quiet: false}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
    EXPECT_EQ("{ was: 0, ok: 1.0 }", reply.toString());
    EXPECT_EQ(2, run("{getParameter: 1, logLevel: 1}", "admin").getField("logLevel").numberInt());
}

TEST_F(CommandTest, SetParameterRefusals) {
    const struct {
        const char* request;
        const char* errmsg;
        int code;  // 0: none
    } cases[] = {
        {"{setParameter: 1, foo: 1}", "no option found to set, use help:true to see options ", 0},
        {"{setParameter: 1, enableTestCommands: 1}", "not allowed to change [enableTestCommands] at runtime", 0},
        {"{setParameter: 1, sslMode: 'requireSSL'}", "Unable to set sslMode, SSL support is not compiled into server",
         20},
        {"{setParameter: 1, journalCommitInterval: 50}", "journaling is off", 0},
        {"{setParameter: 1, replMonitorMaxFailedChecks: 'ten'}", "replMonitorMaxFailedChecks must be a number", 2},
        {"{setParameter: 1, replMonitorMaxFailedChecks: -1}",
         "replMonitorMaxFailedChecks must be a whole number between 0 and 2147483647, found -1", 2},
        {"{setParameter: 1, traceExceptions: 1}", "traceExceptions must be a boolean", 2},
    };
    const int limit = replMonitorMaxFailedChecks.load();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        const BSONObj reply = run(row.request, "admin");
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
        EXPECT_EQ(row.errmsg, reply.getField("errmsg").str());
        EXPECT_EQ(row.code, reply.getField("code").numberInt());
    }
    EXPECT_EQ(limit, replMonitorMaxFailedChecks.load());
}

TEST_F(CommandTest, JournalCommitIntervalIsCheckedForTypeAndRange) {
    storageGlobalParams.dur = true;
    const unsigned before = getJournalCommitInterval();
    const struct {
        const char* request;
        bool ok;
        unsigned stored;
    } cases[] = {
        {"{setParameter: 1, journalCommitInterval: 1}", false, before},
        {"{setParameter: 1, journalCommitInterval: 500}", false, before},
        {"{setParameter: 1, journalCommitInterval: 'x'}", false, before},
        {"{setParameter: 1, journalCommitInterval: 499.9}", true, 499},
        {"{setParameter: 1, journalCommitInterval: 50}", true, 50},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        const unittest::LogCapture logged;
        const BSONObj reply = run(row.request, "admin");
        EXPECT_EQ(row.ok ? 1.0 : 0.0, reply.getField("ok").numberDouble()) << reply.toString();
        EXPECT_EQ(row.ok ? 0 : 2, reply.getField("code").numberInt());
        EXPECT_FALSE(reply.hasFieldNamed("was"));
        EXPECT_EQ(row.stored, getJournalCommitInterval());
        if (row.ok) {
            EXPECT_EQ(1, logged.count("setParameter journalCommitInterval=" + std::to_string(row.stored)));
        }
    }
    EXPECT_EQ(50, run("{getParameter: 1, journalCommitInterval: 1}", "admin")
                      .getField("journalCommitInterval")
                      .numberInt());
    setJournalCommitInterval(before);
}

TEST_F(CommandTest, AFailedSettingKeepsTheEarlierOnes) {
    const bool before = traceExceptions.load();
    const BSONObj reply = run("{setParameter: 1, traceExceptions: true, logLevel: -1}", "admin");
    EXPECT_EQ(before, reply.getField("was").boolean());
    EXPECT_EQ(2, reply.getField("code").numberInt());
    EXPECT_TRUE(traceExceptions.load());
    traceExceptions.store(before);
}

}  // namespace
}  // namespace telvo
