#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/client/chunk_version.h"
#include "telvo/client/connection_string.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/shard/migrate_commit.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace migrate_commit_test {

// A config server whose highest chunk of test.foo carries version and
// whose applyOps answers applyOpsReply.
class CommitOutcomeTest : public ::testing::Test {
protected:
    void configServerHolds(const ChunkVersion& version, const std::string& applyOpsReply) {
        BSONObjBuilder chunk;
        chunk.append("_id", "test.foo-a_10");
        version.appendTo(chunk, "lastmod");
        chunk.append("ns", "test.foo");
        _config.setDocuments("config.chunks", {chunk.obj()});
        _config.setReplyTo("applyOps", applyOpsReply);
    }
    MigrationCommitOutcome commit(std::string& errmsg) {
        return commitMigrationOnConfigServers(ConnectionString(_config.host(), ConnectionString::SYNC), "test.foo",
                                              fromjson("{applyOps: []}"), _nextVersion, errmsg,
                                              std::chrono::milliseconds(0));
    }

    sharding_test::FakeServer _config;
    const OID _epoch = [] {
        OID epoch;
        epoch.init();
        return epoch;
    }();
    const ChunkVersion _maxVersion{1, 2, _epoch};
    const ChunkVersion _nextVersion{2, 1, _epoch};
};

TEST_F(CommitOutcomeTest, AnAcceptedCommitIsCommitted) {
    configServerHolds(_nextVersion, "{ok: 1}");
    std::string errmsg;
    EXPECT_EQ(commit(errmsg), MigrationCommitOutcome::kCommitted);
}

TEST_F(CommitOutcomeTest, AFailedReplyWhoseCommitReachedTheConfigServersIsConfirmed) {
    configServerHolds(_nextVersion, "{ok: 0, errmsg: 'socket closed'}");
    std::string errmsg = "before";
    EXPECT_EQ(commit(errmsg), MigrationCommitOutcome::kCommitted);
    EXPECT_EQ(errmsg, "");
}

// The precondition refused with the versions unchanged: nothing was
// applied, and the donor goes on to undo its donation.
TEST_F(CommitOutcomeTest, APreconditionRefusalThatAppliedNothingIsADefiniteFailure) {
    // The versions of before, or another change's newer version: neither is
    // the commit's.
    for (const ChunkVersion& found : {_maxVersion, ChunkVersion(1, 9, _epoch)}) {
        configServerHolds(found, "{ok: 0, errmsg: 'pre-condition failed', got: {}}");
        unittest::expectInChild([&] {
            std::string errmsg;
            EXPECT_EQ(commit(errmsg), MigrationCommitOutcome::kRefused);
            EXPECT_NE(errmsg.find("pre-condition failed"), std::string::npos) << errmsg;
        });
    }
}

TEST_F(CommitOutcomeTest, AnUnconfirmedOutcomeEndsTheProcessWithCodeFive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        ChunkVersion found;
        const char* reply;
    };
    const Case cases[] = {
        // Another version than the commit's, after a failure other than the
        // precondition.
        {_maxVersion, "{ok: 0, errmsg: 'socket closed'}"},
        // No answer at all.
        {_maxVersion, "{ok: 0}"},
    };
    for (const Case& c : cases) {
        configServerHolds(c.found, c.reply);
        EXPECT_EXIT(
            {
                unittest::LogToStderr toStderr;
                std::string errmsg;
                commit(errmsg);
            },
            ::testing::ExitedWithCode(kExitMigrationCommitUnknown), "TERMINATING")
            << c.reply;
    }
}

}  // namespace migrate_commit_test
}  // namespace telvo
