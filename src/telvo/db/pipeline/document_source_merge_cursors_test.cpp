/*
 * Runs the stage against two loopback servers that play shards, each answering get-more requests
 * from batches scripted per cursor id. A replaceable sharding face decides who may use the stage
 * and which hosts count as shards; the fixture installs a permissive one and restores the former
 * at the end. The tests build stages from JSON, pull documents, and then compare the output with
 * the requests, kills and connections the servers saw.
 */
#include "telvo/db/pipeline/document_source_merge_cursors.h"

#include <map>
#include <mutex>

#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace document_source_merge_cursors_test {

// A sharding face whose "$mergeCursors" answers the test sets: an internal
// peer or not, and the hosts it counts as shard hosts.
class SettablePolicy final : public ShardingFace {
public:
    SettablePolicy(bool internalPeer, std::vector<std::string> shardHosts)
        : _internalPeer(internalPeer), _shardHosts(std::move(shardHosts)) {}
    bool isInternalPeer() override {
        return _internalPeer;
    }
    // Hosts are compared as text, so the list must hold them in the form that
    // HostAndPort::toString gives.
    bool isKnownShardHost(const HostAndPort& host) override {
        return std::find(_shardHosts.begin(), _shardHosts.end(), host.toString()) != _shardHosts.end();
    }

private:
    const bool _internalPeer;
    const std::vector<std::string> _shardHosts;
};

// Answers get-more requests from per-cursor lists of batches: each batch
// but the last keeps the cursor open. A cursor listed in closing gets its
// connection closed instead. Kill-cursors requests get no answer.
class ShardCursors {
public:
    // Serves as the servers' request handler. The lock covers the whole call because the test body
    // may read the kill list while a request is being handled.
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lock(_mutex);
        LoopbackAnswer answer;
        // Only the id is recorded, and the answer goes back without a reply frame.
        if (request.op == dbKillCursors) {
            killed.push_back(asked.cursorId);
            return answer;
        }
        if (closing.count(asked.cursorId)) {
            answer.close = true;
            return answer;
        }
        // An id without a script gets an empty list here, as does one whose batches are used up.
        // Both are answered with an empty batch and cursor id 0, which tells the client that the
        // cursor is finished.
        std::vector<std::vector<BSONObj>>& pending = batches[asked.cursorId];
        if (pending.empty()) {
            answer.replies.push_back(client_test::replyFrame({}, 0));
            return answer;
        }
        // Copied, not referenced, because the erase on the next line destroys the front element.
        const std::vector<BSONObj> batch = pending.front();
        pending.erase(pending.begin());
        // Tested after the erase, so it asks whether more batches follow. With two batches the
        // first reply carries the cursor id and the second carries 0.
        answer.replies.push_back(client_test::replyFrame(batch, pending.empty() ? 0 : asked.cursorId));
        return answer;
    }
    // Returns a copy taken under the lock, which the caller can sort and compare while requests
    // still arrive.
    std::vector<long long> killedCursors() {
        std::lock_guard<std::mutex> lock(_mutex);
        return killed;
    }

    // Tests fill these two directly, without the lock, before starting the stage that reads the
    // cursor concerned.
    std::map<long long, std::vector<std::vector<BSONObj>>> batches;
    std::set<long long> closing;

private:
    std::mutex _mutex;
    std::vector<long long> killed;
};

class DocumentSourceMergeCursorsTest : public DocumentSourceTestBase {
protected:
    void SetUp() override {
        DocumentSourceTestBase::SetUp();
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(otherServer.listening());
        // Both servers are known shard hosts by default, so tests about other matters get past the
        // permission check.
        allowHosts({server.hostText(), otherServer.hostText()});
    }
    void TearDown() override {
        setShardingFace(std::move(_previousPolicy));
        // The pooled connections lead to servers that end with this fixture, so they must not be
        // left for a later test to pick up.
        ScopedDbConnection::clearGlobalPool();
    }
    void allowHosts(std::vector<std::string> hosts, bool internalPeer = true) {
        std::unique_ptr<ShardingFace> replaced =
            setShardingFace(std::make_unique<SettablePolicy>(internalPeer, std::move(hosts)));
        // Only the first call sees the face that was there before the test. Later calls get back
        // one installed by the test itself, which is dropped; storing it would make TearDown
        // restore the wrong one.
        if (!_policyReplaced) {
            _previousPolicy = std::move(replaced);
            _policyReplaced = true;
        }
    }
    DocumentSourceHandle mergeCursors(const std::string& cursorsJson) {
        return DocumentSourceMergeCursors::createFromBson(spec("{$mergeCursors: " + cursorsJson + "}"), context);
    }
    // The stage value for cursors on the first test server.
    std::string onServer(const std::vector<long long>& cursorIds, const LoopbackTestServer* on = nullptr) {
        std::string json = "[";
        for (long long id : cursorIds) {
            // The id is written as NumberLong because the stage refuses a plain integer. A length
            // above 1 means that an entry already follows the bracket, so a comma is due.
            json += std::string(json.size() > 1 ? ", " : "") + "{host: '" + (on ? on : &server)->hostText() +
                "', id: NumberLong(" + std::to_string(id) + ")}";
        }
        return json + "]";
    }
    static std::vector<BSONObj> batch(const std::vector<const char*>& jsons) {
        std::vector<BSONObj> out;
        for (const char* json : jsons)
            out.push_back(fromjson(json));
        return out;
    }

    // The scripts are declared before the servers whose handlers use them. Members are destroyed
    // in reverse order, so the servers go first and no handler outlives its script.
    ShardCursors shard;
    ShardCursors otherShard;
    LoopbackTestServer server{[this](const LoopbackRequest& r) { return shard.answer(r); }};
    LoopbackTestServer otherServer{[this](const LoopbackRequest& r) { return otherShard.answer(r); }};

private:
    std::unique_ptr<ShardingFace> _previousPolicy;
    // A separate flag is needed because a null _previousPolicy can also mean that no face was
    // registered before.
    bool _policyReplaced = false;
};

TEST_F(DocumentSourceMergeCursorsTest, StageDocuments) {
    const std::string host = server.hostText();
    // HOST stands for the address of the running server, which is known only at run time. The
    // empty host passes the type check and fails in HostAndPort with that class's own code, and
    // the last row shows that extra fields are tolerated.
    const StageSpecCase cases[] = {
        {"{$mergeCursors: []}", 0},
        {"{$mergeCursors: 5}", 17026},
        {"{$mergeCursors: {host: 'a', id: NumberLong(1)}}", 17026},
        {"{$mergeCursors: [5]}", 17027},
        {"{$mergeCursors: [{host: 'HOST', id: 5}]}", 13111},
        {"{$mergeCursors: [{id: NumberLong(5)}]}", 13111},
        {"{$mergeCursors: [{host: 7, id: NumberLong(5)}]}", 13111},
        {"{$mergeCursors: [{host: '', id: NumberLong(5)}]}", 13110},
        {"{$mergeCursors: [{host: 'HOST', id: NumberLong(5), extra: 1}]}", 0},
    };
    for (const StageSpecCase& c : cases) {
        std::string text = c.spec;
        if (std::size_t at = text.find("HOST"); at != std::string::npos)
            text.replace(at, 4, host);
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceMergeCursors::createFromBson(spec(text), context); }))
            << text;
    }
    EXPECT_EQ("Expected an Array, but got a NumberInt32", messageOf([&] { mergeCursors("5"); }));
    // The numbers are BSON type codes: 16 is a 32-bit integer and 18 a 64-bit one. In the next
    // check, 2 is the string type expected of the absent host.
    EXPECT_EQ("wrong type for field (id) 16 != 18",
              messageOf([&] { mergeCursors("[{host: '" + host + "', id: 5}]"); }));
    EXPECT_EQ("field not found, expected type 2", messageOf([&] { mergeCursors("[{id: NumberLong(5)}]"); }));

    // An empty list yields nothing and connects nowhere.
    DocumentSourceHandle empty = mergeCursors("[]");
    EXPECT_FALSE(empty->getNext());
    // getNext did start the stage, but without descriptors there was no host to connect to.
    EXPECT_EQ(0, server.connectionsAccepted());
    EXPECT_STREQ("$mergeCursors", empty->getSourceName());
    EXPECT_TRUE(empty->isValidInitialSource());
    DocumentListSource before(context, {});
    EXPECT_THROW(empty->setSource(&before), AssertionException);
    DependencyTracker deps;
    EXPECT_EQ(DEPS_UNKNOWN, empty->getDependencies(&deps));
}

TEST_F(DocumentSourceMergeCursorsTest, OnlyInternalPeersReadCursorsOfKnownShards) {
    const std::string cursors = onServer({7}) + "";
    const std::string both = "[{host: '" + server.hostText() + "', id: NumberLong(7)}, {host: '" +
        otherServer.hostText() + "', id: NumberLong(8)}]";
    // When registered is false, the row runs with the face removed, and its internalPeer and
    // shardHosts values are not used.
    struct PolicyCase {
        bool registered;
        bool internalPeer;
        std::vector<std::string> shardHosts;
        std::string cursors;
        int errorCode;
    };
    // The empty list separates the two checks: it is refused without a registered face, yet
    // accepted for an internal peer that knows no shard hosts, as there is no host to test. The
    // row with both hosts but one known shows that a single unknown host refuses the whole list.
    const PolicyCase cases[] = {
        {false, false, {}, cursors, ErrorCode::Unauthorized},
        {false, false, {}, "[]", ErrorCode::Unauthorized},
        {true, false, {server.hostText()}, cursors, ErrorCode::Unauthorized},
        {true, true, {}, cursors, ErrorCode::Unauthorized},
        {true, true, {server.hostText()}, both, ErrorCode::Unauthorized},
        {true, true, {server.hostText()}, cursors, 0},
        {true, true, {}, "[]", 0},
        {true, true, {server.hostText(), otherServer.hostText()}, both, 0},
    };
    // Each row installs its own face, so the result does not depend on the row before it.
    for (const PolicyCase& c : cases) {
        if (c.registered)
            allowHosts(c.shardHosts, c.internalPeer);
        else
            setShardingFace(nullptr);
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { mergeCursors(c.cursors); }))
            << c.cursors << " internal " << c.internalPeer;
    }
    setShardingFace(nullptr);
    EXPECT_EQ("$mergeCursors is only allowed from an authenticated internal peer",
              messageOf([&] { mergeCursors(cursors); }));
    allowHosts({server.hostText()});
    // The first host is known and passes, so the message has to name the second.
    EXPECT_EQ("$mergeCursors may only read cursors on hosts of known shards, and " + otherServer.hostText() +
                  " is not one",
              messageOf([&] { mergeCursors(both); }));
    // Refused stage documents open no connection.
    EXPECT_EQ(0, otherServer.connectionsAccepted());
    // This server also appeared in accepted rows. It still saw no connection, because creating a
    // stage does not open its cursors.
    EXPECT_EQ(0, server.connectionsAccepted());
    // Callers that hold the cursors already are trusted.
    setShardingFace(nullptr);
    EXPECT_TRUE(DocumentSourceMergeCursors::create({}, context));
}

TEST_F(DocumentSourceMergeCursorsTest, InterleavesTheCursorsInTurn) {
    // Three cursors of unequal length: two documents, one document, and three documents spread
    // over two batches. The last document carries a text score to show that metadata survives the
    // trip.
    shard.batches[1] = {batch({"{v: 'a1'}", "{v: 'a2'}"})};
    shard.batches[2] = {batch({"{v: 'b1'}"})};
    shard.batches[3] = {batch({"{v: 'c1'}"}), batch({"{v: 'c2'}", "{v: 'c3', $textScore: 2.5}"})};
    DocumentSourceHandle stage = mergeCursors(onServer({1, 2, 3}));
    std::vector<std::string> values;
    std::optional<Document> last;
    while (std::optional<Document> next = stage->getNext()) {
        values.push_back(next->getField("v").getString());
        // Kept outside the loop, since next ends with each round and the score is checked
        // afterwards.
        last = next;
    }
    // The first round gives a1, b1, c1 and the second begins with a2. Cursor 2 is then found empty
    // and removed, which returns the turn to cursor 1; that one is finished too, so cursor 3
    // delivers c2 and c3 alone.
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1", "a2", "c2", "c3"}), values);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->hasTextScore());
    EXPECT_EQ(2.5, last->getTextScore());
    EXPECT_FALSE(stage->getNext());

    std::vector<long long> getMores;
    for (const client_test::Asked& asked : client_test::asked(server)) {
        // Finding nothing but get-more requests also shows that cursors read to their end cause no
        // kill request.
        ASSERT_EQ(dbGetMore, asked.op);
        EXPECT_EQ("test.coll", asked.ns);
        getMores.push_back(asked.cursorId);
    }
    // The three first requests travel on three connections at once; the
    // second batch of cursor 3 is asked for once its first is read.
    ASSERT_EQ(4u, getMores.size());
    // Only the last position is certain. The three first requests use separate connections and may
    // be recorded in any order, so the ids are sorted before the full comparison.
    EXPECT_EQ(3, getMores.back());
    std::sort(getMores.begin(), getMores.end());
    EXPECT_EQ((std::vector<long long>{1, 2, 3, 3}), getMores);
    EXPECT_TRUE(shard.killedCursors().empty());
}

TEST_F(DocumentSourceMergeCursorsTest, ErrorsNameTheConnectionThatFailed) {
    shard.batches[1] = {batch({"{v: 1}"})};
    // Cursor 1 opens normally and cursor 2 loses its connection, so the failure comes while one
    // good cursor is already held. The message must name the second server and not the first.
    otherShard.closing.insert(2);
    const std::string both = "[{host: '" + server.hostText() + "', id: NumberLong(1)}, {host: '" +
        otherServer.hostText() + "', id: NumberLong(2)}]";
    DocumentSourceHandle unreadable = mergeCursors(both);
    const std::string message = messageOf([&] { unreadable->getNext(); });
    // A fresh stage is needed because the failed one has emptied itself. The batch of cursor 1 is
    // used up by now, so its server reports a finished cursor, and cursor 2 still decides the
    // outcome.
    EXPECT_EQ(17028, errorCodeOf([&] { mergeCursors(both)->getNext(); }));
    EXPECT_EQ(0u, message.find("error reading response from ")) << message;
    EXPECT_NE(std::string::npos, message.find(otherServer.hostText())) << message;
    EXPECT_EQ(std::string::npos, message.find(server.hostText())) << message;
    // The failed stage holds nothing and yields nothing more.
    EXPECT_FALSE(unreadable->getNext());

    // Here the reply itself can be read and the error is a document inside it, so the failure
    // comes from getNext's check and not from opening.
    shard.batches[4] = {batch({"{$err: 'x', code: 1}"})};
    DocumentSourceHandle failing = mergeCursors(onServer({4}));
    const std::string errText = messageOf([&] { failing->getNext(); });
    EXPECT_EQ(0u, errText.find("Received error in response from ")) << errText;
    EXPECT_NE(std::string::npos, errText.find(server.hostText())) << errText;
    EXPECT_NE(std::string::npos, errText.find("$err: \"x\"")) << errText;
    // A new cursor id is used because the scripted batch of cursor 4 was consumed by the stage
    // above.
    shard.batches[5] = {batch({"{$err: 'x', code: 1}"})};
    EXPECT_EQ(17029, errorCodeOf([&] { mergeCursors(onServer({5}))->getNext(); }));
}

TEST_F(DocumentSourceMergeCursorsTest, DisposeKillsTheCursorsStillOpen) {
    // Kill requests go out at once rather than with a next message.
    struct PiggyBackOff {
        // exchange sets the new value and returns the old in one step. The destructor puts it back
        // even when a failed ASSERT leaves the test early.
        const bool saved = killCursorsPiggyBack.exchange(false);
        ~PiggyBackOff() {
            killCursorsPiggyBack.store(saved);
        }
    } piggyBackOff;
    // The second batches are never asked for. They make the first replies carry a nonzero id, so
    // both cursors are still open on the server when the stage is disposed of.
    shard.batches[1] = {batch({"{v: 1}"}), batch({"{v: 2}"})};
    shard.batches[2] = {batch({"{v: 3}"}), batch({"{v: 4}"})};
    DocumentSourceHandle stage = mergeCursors(onServer({1, 2}));
    // One call is enough to open both cursors, so both must be killed although only the first has
    // been read.
    ASSERT_TRUE(stage->getNext());
    stage->dispose();
    EXPECT_FALSE(stage->getNext());
    // The server counts a request before its handler has seen it.
    ASSERT_TRUE(unittest::waitUntil([&] { return shard.killedCursors().size() >= 2; }));
    std::vector<long long> killed = shard.killedCursors();
    // The two kills travel on different connections, so their order is not fixed.
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ((std::vector<long long>{1, 2}), killed);
    // The connections were closed, not pooled.
    EXPECT_TRUE(server.waitForNoOpenConnections());
}

TEST_F(DocumentSourceMergeCursorsTest, HandsOverItsCursorsOnlyBeforeStarting) {
    shard.batches[1] = {batch({"{v: 1}"})};
    shard.batches[2] = {batch({"{v: 2}", "{v: 3}"})};
    DocumentSourceHandle holder = mergeCursors(onServer({1, 2}));
    // getCursors is reached through the concrete type. holder keeps the stage alive, and with it
    // the cursors behind the raw pointers.
    auto* stage = dynamic_cast<DocumentSourceMergeCursors*>(holder.get());
    ASSERT_TRUE(stage);
    std::vector<DBClientCursor*> cursors = stage->getCursors();
    ASSERT_EQ(2u, cursors.size());
    // Nonzero counts show that the first replies have already been read, and 1 before 2 that the
    // cursors come in descriptor order.
    EXPECT_EQ(1, cursors[0]->objsLeftInBatch());
    EXPECT_EQ(2, cursors[1]->objsLeftInBatch());
    // The first getCursors call started the stage itself, so a second one fails just as it does
    // after getNext below.
    EXPECT_THROW(stage->getCursors(), AssertionException);

    shard.batches[3] = {batch({"{v: 1}"})};
    DocumentSourceHandle startedHolder = mergeCursors(onServer({3}));
    auto* started = dynamic_cast<DocumentSourceMergeCursors*>(startedHolder.get());
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->getNext());
    EXPECT_THROW(started->getCursors(), AssertionException);
}

TEST_F(DocumentSourceMergeCursorsTest, SerializesToWhatParsesBack) {
    // 9000000000 does not fit in 32 bits, so an id narrowed on the way out or back would change
    // the text.
    const std::string cursors = onServer({7, 9000000000LL});
    DocumentSourceHandle stage = mergeCursors(cursors);
    const BSONObj form = stage->serialize(true).getDocument().toBson();
    EXPECT_EQ(fromjson(("{$mergeCursors: " + cursors + "}").c_str()).jsonString(), form.jsonString());
    // The serialized form goes through the full creation path, permission check included, and must
    // give the same text again. One call passes explain as true and the other as false, so the
    // flag must make no difference.
    EXPECT_EQ(form.jsonString(), DocumentSourceMergeCursors::createFromBson(form.firstElement(), context)
                                     ->serialize(false)
                                     .getDocument()
                                     .toBson()
                                     .jsonString());
}

}  // namespace document_source_merge_cursors_test
}  // namespace telvo
