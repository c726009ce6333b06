/*
 * Runs the read check over combinations of node, kind of query and kind of reader, and compares
 * the error code with a table. Each row builds its node and client from scratch, asks both the
 * function and the registered replication face, and undoes the setup in reverse order. Further
 * tests pin the refusal texts and what counts as replicating.
 */
#include "telvo/db/repl/read_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

using unittest::Node;
using unittest::ScopedMasterSlaveSettings;
using unittest::ScopedReplSet;

// The order shows in failure traces, which print the numbers: read 1 is kPlain, read 2 is
// kSlaveOk.
enum class Read { kGetMore, kPlain, kSlaveOk, kReadPreference };
enum class Reader { kUser, kInternal, kOnLocal };

std::unique_ptr<LiteParsedQuery> parsedQuery(Read read) {
    QueryMessage message;
    message.ns = "test.c";
    // A read with a preference leaves the slave-ok option unset, so its acceptance on a secondary
    // rests on the preference alone.
    message.queryOptions = read == Read::kSlaveOk ? QueryOption_SlaveOk : 0;
    message.query = read == Read::kReadPreference ? fromjson("{$query: {}, $readPreference: {mode: 'secondary'}}")
                                                  : fromjson("{}");
    std::unique_ptr<LiteParsedQuery> pq;
    EXPECT_TRUE(LiteParsedQuery::make(message, &pq).isOK());
    return pq;
}

// The code of the refusal of the read; 0 when it is allowed.
int refusalOf(Node node, Read read, Reader reader) {
    const unittest::ScopedNode scope(node);
    const unittest::ClientScope client("reader");
    // setGod hands back the earlier value, which is restored before returning.
    const bool wasGod = cc().setGod(reader == Reader::kInternal);
    const std::string localOplog = "local.oplog.rs";
    // Optional so that just the kOnLocal reader gets a context, and so that it can be ended by
    // hand below.
    std::optional<Client::Context> onLocal;
    if (reader == Reader::kOnLocal)
        onLocal.emplace(localOplog, nullptr);
    // A get-more is represented by a null query, as verifyReadsAllowed expects.
    const std::unique_ptr<LiteParsedQuery> pq = read == Read::kGetMore ? nullptr : parsedQuery(read);
    const auto thrown = unittest::thrownException([&] { verifyReadsAllowed(pq.get()); });
    // The registered face answers as the check does.
    const auto thrownByFace = unittest::thrownException([&] { replicationFace().verifyReadsAllowed(pq.get()); });
    // Compares only whether both refused, not their codes.
    EXPECT_EQ(thrown.has_value(), thrownByFace.has_value());
    // The context ends before the client's flag is put back and before the client itself goes out
    // of scope.
    onLocal.reset();
    cc().setGod(wasGod);
    return thrown ? thrown->code : 0;
}

TEST(ReadCheckTest, ReadsAreRefusedOnlyWhereTheNodeMayNotServeThem) {
    // A refusal of 0 stands for an allowed read. The query is judged before the member's state, so
    // on a recovering member a plain query gets 13435, while a slave-ok one passes that step and
    // gets 13436.
    const struct {
        Node node;
        Read read;
        Reader reader;
        int refusal;
    } cases[] = {
        // Outside a replica set every read is allowed: a slave serves reads.
        {Node::kStandalone, Read::kPlain, Reader::kUser, 0},
        {Node::kStandalone, Read::kGetMore, Reader::kUser, 0},
        {Node::kMaster, Read::kPlain, Reader::kUser, 0},
        {Node::kSlave, Read::kPlain, Reader::kUser, 0},
        {Node::kSlave, Read::kGetMore, Reader::kUser, 0},
        {Node::kDeadSlave, Read::kPlain, Reader::kUser, 0},
        // A primary serves everything.
        {Node::kPrimary, Read::kPlain, Reader::kUser, 0},
        {Node::kPrimary, Read::kGetMore, Reader::kUser, 0},
        // A secondary serves what allows a secondary, and get-mores.
        {Node::kSecondary, Read::kPlain, Reader::kUser, 13435},
        {Node::kSecondary, Read::kSlaveOk, Reader::kUser, 0},
        {Node::kSecondary, Read::kReadPreference, Reader::kUser, 0},
        {Node::kSecondary, Read::kGetMore, Reader::kUser, 0},
        {Node::kSecondary, Read::kPlain, Reader::kInternal, 0},
        {Node::kSecondary, Read::kPlain, Reader::kOnLocal, 0},
        // A member that is neither primary nor secondary serves internal
        // readers and "local" only.
        {Node::kRecovering, Read::kPlain, Reader::kUser, 13435},
        {Node::kRecovering, Read::kSlaveOk, Reader::kUser, 13436},
        {Node::kRecovering, Read::kReadPreference, Reader::kUser, 13436},
        {Node::kRecovering, Read::kGetMore, Reader::kUser, 13436},
        {Node::kRecovering, Read::kSlaveOk, Reader::kInternal, 0},
        {Node::kRecovering, Read::kPlain, Reader::kOnLocal, 0},
        {Node::kStartingMember, Read::kSlaveOk, Reader::kUser, 13436},
        {Node::kStartingMember, Read::kPlain, Reader::kUser, 13435},
        {Node::kStartingMember, Read::kGetMore, Reader::kInternal, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "node " << static_cast<int>(row.node) << " read "
                                        << static_cast<int>(row.read) << " reader " << static_cast<int>(row.reader));
        EXPECT_EQ(row.refusal, refusalOf(row.node, row.read, row.reader));
    }
}

TEST(ReadCheckTest, RefusalsSayWhy) {
    {
        // The inner block takes the secondary down before the recovering node is set up, so the
        // two never overlap.
        const unittest::ScopedNode scope(Node::kSecondary);
        const unittest::ClientScope client("reader");
        // The parsed query is a temporary that lives until the end of the full expression, so the
        // raw pointer stays valid during the call.
        const auto thrown = unittest::thrownException([] { verifyReadsAllowed(parsedQuery(Read::kPlain).get()); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ("not master and slaveOk=false", thrown->message);
    }
    const unittest::ScopedNode scope(Node::kRecovering);
    const unittest::ClientScope client("reader");
    // A null query passes the slave-ok step, which is why this call reaches the second message.
    const auto thrown = unittest::thrownException([] { verifyReadsAllowed(nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ("not master or secondary; cannot currently read from this replSet member", thrown->message);
}

TEST(ReadCheckTest, ReplicationIsEnabledByASlaveAMasterOrAReplicaSetObject) {
    // The baseline needs a process in which no earlier test left a replication setting behind.
    EXPECT_FALSE(isReplicationEnabled());
    {
        // Each scope turns on one condition by itself: here the slave type with master off, below
        // the master flag without a slave type.
        const ScopedMasterSlaveSettings slave(ReplSettings::SimpleSlave, false);
        EXPECT_TRUE(isReplicationEnabled());
    }
    {
        const ScopedMasterSlaveSettings master(ReplSettings::NotSlave, true);
        EXPECT_TRUE(isReplicationEnabled());
    }
    {
        // Replica-set mode before the object exists replicates once logging
        // is on.
        const ScopedReplSet starting(false);
        EXPECT_FALSE(isReplicationEnabled());
    }
    // Unlike the scope above, this one has a replica-set object, and that alone is enough.
    const ScopedReplSet member;
    EXPECT_TRUE(isReplicationEnabled());
}

}  // namespace
}  // namespace telvo
