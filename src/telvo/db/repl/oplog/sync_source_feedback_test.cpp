/*
 * Checks what a member tells its sync source about its own progress and that of the members
 * syncing through it. A fake upstream on loopback records the commands it gets, while the fixture
 * installs a three-member set whose member 1 has that server's address and rebuilds the expected
 * commands by hand. A test creates the upstream first, because makeSet needs its address, then
 * records positions, runs a pass and compares the recorded commands as text.
 */
#include "telvo/db/repl/oplog/sync_source_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/bgsync.h"
#include "telvo/db/repl/oplog/data_sync_test_support.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {
namespace {

// An upstream member on loopback that records the commands it receives and
// takes replSetUpdatePosition, or answers it as an older server does.
class FakeUpstream {
public:
    explicit FakeUpstream(bool acceptsUpdates) : _acceptsUpdates(acceptsUpdates) {}

    std::string host() const {
        return _server.hostText();
    }
    // Copies the list under the lock, so a test can walk the result while the handler may still be
    // appending.
    std::vector<BSONObj> commands() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _commands;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        std::lock_guard<std::mutex> lk(_mutex);
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        // Recording comes before the choice of answer, so a refused command is in the list too;
        // the legacy test finds its refused handshake at index 0.
        _commands.push_back(asked.query);
        // Only this command is refused. The older plain handshake still gets ok: 1, which lets the
        // legacy path connect.
        if (asked.command() == "replSetUpdatePosition" && !_acceptsUpdates)
            a.replies.push_back(client_test::commandReply("{ok: 0, errmsg: 'no such cmd: replSetUpdatePosition'}"));
        else
            a.replies.push_back(client_test::commandReply("{ok: 1}"));
        return a;
    }

    const bool _acceptsUpdates;
    mutable std::mutex _mutex;
    std::vector<BSONObj> _commands;
    // Declared last because its handler uses the three members above: they are built before the
    // server can call answer, and destroyed only after the server is gone.
    LoopbackTestServer _server{[this](const LoopbackRequest& r) { return answer(r); }};
};

// This member a, its sync source at the upstream's address and a member c
// that syncs through it; a SECONDARY installed as theReplSet, with storage
// for "local.me".
class SyncSourceFeedbackTest : public unittest::ReplicaSetMemberTest {
protected:
    // Must run before a test uses feedback, me or upstreamMember. The upstream's address goes in
    // as member 1, and the later steps depend on the installed set.
    void makeSet(const std::string& upstreamHost) {
        install("{_id: 0, host: '127.0.0.1:7'}, {_id: 1, host: '" + upstreamHost +
                "'}, {_id: 2, host: '127.0.0.1:9', priority: 0}");
        rs->driver().requestState(MemberState::kSecondary);
        upstreamMember = rs->findById(1);
        // The callback reads upstreamMember each time it is called, through the captured fixture,
        // so the fixture has to outlive the feedback.
        feedback = std::make_unique<SyncSourceFeedback>(nullptr, [this] { return upstreamMember; });
        // The identity has to be loaded before its _id can be copied into me, which every expected
        // command of this member carries.
        feedback->loadIdentity();
        me = feedback->identity().getField("_id").oid();
    }

    // Builds {replSetUpdatePosition: 1, handshake: {handshake: id, member: n, config: {...}}}. The
    // name "handshake" occurs at both levels, and the order of the appends matters because the
    // tests compare text.
    BSONObj handshake(const OID& id, int memberId, const BSONObj& config) const {
        BSONObjBuilder inner;
        inner.append("handshake", id);
        inner.append("member", memberId);
        inner.append("config", config);
        BSONObjBuilder cmd;
        cmd.append("replSetUpdatePosition", 1);
        cmd.append("handshake", inner.obj());
        return cmd.obj();
    }
    BSONObj ownHandshake() const {
        return handshake(me, 0, rs->ReplSetImpl::myConfig().toBSON());
    }
    // Member 2 is the one that syncs through this member, so its configuration is sent under the
    // identity it registered with.
    BSONObj chainedHandshake(const OID& id) const {
        return handshake(id, 2, rs->findById(2)->config().toBSON());
    }
    // One element of the "optimes" array. The position travels as a timestamp made from the packed
    // 64-bit value of the OpTime.
    BSONObj position(const OID& id, const OpTime& t, const BSONObj& config) const {
        BSONObjBuilder b;
        b.append("_id", id);
        b.appendTimestamp("optime", t.asULL());
        b.append("config", config);
        return b.obj();
    }

    // Turns documents into text so that whole command lists compare in one expectation, with field
    // order included and readable output on a mismatch.
    static std::vector<std::string> texts(const std::vector<BSONObj>& docs) {
        std::vector<std::string> out;
        for (const BSONObj& d : docs)
            out.push_back(d.toString());
        return out;
    }

    const Member* upstreamMember = nullptr;
    std::unique_ptr<SyncSourceFeedback> feedback;
    OID me;
};

TEST_F(SyncSourceFeedbackTest, HandshakesGoFirstThenEveryPositionInIdentityOrder) {
    FakeUpstream upstream(true);
    makeSet(upstream.host());
    OID chained;
    chained.init();
    // Ties the generated identity to member id 2; the position reported for that identity below is
    // then sent with member 2's configuration.
    feedback->registerChainedMember(unittest::ridDocument(chained), 2);
    feedback->recordOwnPosition(OpTime(5, 1));
    // Seconds compare first; an older position changes nothing.
    feedback->recordOwnPosition(OpTime(4, 900));
    feedback->percolatePosition(chained, OpTime(3, 2));

    EXPECT_FALSE(feedback->runPass());
    EXPECT_TRUE(feedback->upstreamAcceptsUpdates());

    std::vector<BSONObj> optimes = {position(me, OpTime(5, 1), rs->ReplSetImpl::myConfig().toBSON()),
                                    position(chained, OpTime(3, 2), rs->findById(2)->config().toBSON())};
    // Generated ids can sort either way. The list starts with this member's entry and is swapped
    // when the chained id is smaller, whereas the handshakes expected below put this member first
    // regardless.
    if (chained < me)
        std::swap(optimes[0], optimes[1]);
    BSONObjBuilder update;
    update.append("replSetUpdatePosition", 1);
    update.appendArrayOfObjects("optimes", optimes);
    // The new connection sends every handshake; the pending request for
    // handshakes sends them once more, then the update follows.
    EXPECT_EQ(texts({ownHandshake(), chainedHandshake(chained), ownHandshake(), chainedHandshake(chained),
                     update.obj()}),
              texts(upstream.commands()));
}

TEST_F(SyncSourceFeedbackTest, AnUpstreamWithoutTheCommandIsReadThroughTheLegacyHandshake) {
    FakeUpstream upstream(false);
    makeSet(upstream.host());
    // Capturing has to begin before the connection attempt, which is what logs the line counted
    // below.
    unittest::LogCapture logs;

    // The result is true here, where the upstream refuses the command, and false in the notifier
    // test, where it accepts; true does not mean that updates can be sent.
    EXPECT_TRUE(feedback->connectToTarget(upstreamMember));
    EXPECT_FALSE(feedback->upstreamAcceptsUpdates());
    EXPECT_EQ(1, logs.count("upstream updater is unsupported on this version"));
    EXPECT_NE(nullptr, feedback->legacyReader().conn());

    const std::vector<BSONObj> commands = upstream.commands();
    // Stops the test before the indexing below if the count differs. The two expected commands are
    // the refused handshake and then the legacy one, which carries just this member's id.
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(ownHandshake().toString(), commands[0].toString());
    EXPECT_EQ("handshake", std::string(commands[1].firstElement().fieldName()));
    EXPECT_EQ(me, commands[1].firstElement().oid());

    // Positions then travel by the legacy path: a pass probes the upstream
    // again and sends no update.
    feedback->recordOwnPosition(OpTime(8, 1));
    EXPECT_FALSE(feedback->runPass());
    for (const BSONObj& cmd : upstream.commands())
        EXPECT_FALSE(cmd.hasFieldNamed("optimes")) << cmd.toString();
}

TEST_F(SyncSourceFeedbackTest, APrimarySendsNothing) {
    FakeUpstream upstream(true);
    makeSet(upstream.host());
    rs->driver().requestState(MemberState::kPrimary);
    // Gives the pass something it could send, so the empty command list shows that the state held
    // it back. Not even a handshake goes out.
    feedback->recordOwnPosition(OpTime(5, 1));
    EXPECT_FALSE(feedback->runPass());
    EXPECT_TRUE(upstream.commands().empty());
}

TEST_F(SyncSourceFeedbackTest, TheIdentityIsKeptForThisHostAndReplacedForAnother) {
    // No server is started for this address, since the test only loads identities and never
    // connects.
    makeSet("127.0.0.1:1");
    SyncSourceFeedback again;
    again.loadIdentity();
    EXPECT_EQ(feedback->identity().toString(), again.identity().toString());
    EXPECT_EQ(getHostName(), again.identity().getField("host").str());

    OID moved;
    moved.init();
    {
        // The write context lasts to the end of this block, so it is released before loadIdentity
        // runs again below.
        Client::WriteContext ctx("local");
        BSONObjBuilder elsewhere;
        elsewhere.append("_id", moved);
        elsewhere.append("host", "elsewhere");
        // Emptying the collection first leaves the other host's document as the only one there.
        Helpers::emptyCollection("local.me");
        Helpers::replaceSingleton("local.me", elsewhere.obj());
    }
    SyncSourceFeedback replaced;
    replaced.loadIdentity();
    // The new id is neither the other host's nor this member's earlier one: an entry for another
    // host leads to a fresh identity. The single document at the end shows that the old entry was
    // replaced, not kept beside it.
    EXPECT_NE(moved, replaced.identity().getField("_id").oid());
    EXPECT_NE(me, replaced.identity().getField("_id").oid());
    EXPECT_EQ(getHostName(), replaced.identity().getField("host").str());
    EXPECT_EQ(1u, documents("local.me").size());
}


// The fetcher's notifier hands this member's newest written position to a
// feedback whose upstream takes position updates.
TEST_F(SyncSourceFeedbackTest, TheNotifierReportsTheNewestWrittenPosition) {
    FakeUpstream upstream(true);
    makeSet(upstream.host());
    EXPECT_FALSE(feedback->connectToTarget(upstreamMember));
    ASSERT_TRUE(feedback->upstreamAcceptsUpdates());
    replset::BackgroundSync fetcher;
    // The fetcher gets a raw pointer. It is local to the test and so goes away before the
    // fixture's feedback.
    fetcher.setFeedback(feedback.get());
    // The position has to be in place before markOplog, which passes on the newest one written at
    // that moment.
    rs->setLastOpWrittenValue(OpTime(40, 2), 0);

    fetcher.markOplog();
    EXPECT_FALSE(feedback->runPass());

    const std::vector<BSONObj> commands = upstream.commands();
    ASSERT_FALSE(commands.empty());
    BSONObjBuilder update;
    update.append("replSetUpdatePosition", 1);
    update.appendArrayOfObjects("optimes", {position(me, OpTime(40, 2), rs->ReplSetImpl::myConfig().toBSON())});
    // Only the last command is compared, because handshakes precede the update.
    EXPECT_EQ(update.obj().toString(), commands.back().toString());
}

}  // namespace
}  // namespace telvo
