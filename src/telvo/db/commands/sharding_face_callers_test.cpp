// The callers below sharding ask the one sharding face: a face registered
// in its place hears the questions of a find, a legacy write and a command
// sent through the request dispatcher, and answering as a process that
// shards nothing it leaves their replies as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/sharding_view_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace sharding_face_callers_test {

constexpr const char* kNs = "test.c";

// Records each question as "name ns" (or the name alone) and answers as the
// default face does.
struct RecordingShardingFace : ShardingFace {
    bool enabled() override {
        asked.push_back("enabled");
        return ShardingFace::enabled();
    }
    bool shardVersionOk(const std::string& ns,
                        std::string& errmsg,
                        ChunkVersion& received,
                        ChunkVersion& wanted) override {
        asked.push_back("shardVersionOk " + ns);
        return ShardingFace::shardVersionOk(ns, errmsg, received, wanted);
    }
    bool handlePossibleShardedMessage(Message& request, DbResponse* result) override {
        asked.push_back("handlePossibleShardedMessage");
        return ShardingFace::handlePossibleShardedMessage(request, result);
    }
    ChunkVersion getVersion(const std::string& ns) override {
        asked.push_back("getVersion " + ns);
        return ShardingFace::getVersion(ns);
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override {
        asked.push_back("getCollectionMetadata " + ns);
        return ShardingFace::getCollectionMetadata(ns);
    }
    bool needsMetadataForConnection() override {
        asked.push_back("needsMetadataForConnection");
        return ShardingFace::needsMetadataForConnection();
    }

    std::vector<std::string> asked;
};

class ShardingFaceCallersTest : public unittest::WriteCommandTest {
protected:
    static unittest::ReplyFields send(Message& request) {
        lastError.getSafe()->reset(true);
        DbResponse response;
        processRequest(request, response, HostAndPort());
        return response.response ? unittest::replyFields(*response.response) : unittest::ReplyFields();
    }

    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights{true};
};

TEST_F(ShardingFaceCallersTest, AFindALegacyWriteAndACommandAskTheRegisteredFace) {
    struct Case {
        const char* request;
        std::function<void(Message&)> assemble;
        std::vector<std::string> expectedQuestions;
        std::function<void(const unittest::ReplyFields&)> checkReply;
    };
    const Case cases[] = {
        // The dispatcher asks whether sharding takes the request over, the
        // write's context checks its version.
        {"legacy insert",
         [](Message& m) { assembleInsertRequest(kNs, {fromjson("{_id: 1, a: 1}")}, 0, m); },
         {"enabled", "shardVersionOk test.c"},
         [](const unittest::ReplyFields&) { EXPECT_EQ(0, lastError.getSafe()->code); }},
        // Then find asks whether to filter by chunk and the version before
        // and after its first batch.
        {"find",
         [](Message& m) { assembleQueryRequest(kNs, fromjson("{a: 1}"), 0, 0, nullptr, 0, m); },
         {"enabled", "shardVersionOk test.c", "needsMetadataForConnection", "getVersion test.c", "getVersion test.c"},
         [](const unittest::ReplyFields& reply) {
             ASSERT_EQ(1u, reply.docs.size());
             EXPECT_EQ("{ _id: 1, a: 1 }", reply.docs[0].toString());
         }},
        // The write command asks itself before its version check.
        {"insert command",
         [](Message& m) {
             assembleQueryRequest("test.$cmd", fromjson("{insert: 'c', documents: [{_id: 2}]}"), 1, 0, nullptr, 0,
                                  m);
         },
         {"enabled", "enabled"},
         [](const unittest::ReplyFields& reply) {
             ASSERT_EQ(1u, reply.docs.size());
             EXPECT_EQ(1, reply.docs[0].getField("n").numberInt()) << reply.docs[0].toString();
             EXPECT_TRUE(reply.docs[0].getField("writeErrors").eoo()) << reply.docs[0].toString();
         }},
        // "$out" refuses a target that is sharded.
        {"aggregate command with $out",
         [](Message& m) {
             assembleQueryRequest("test.$cmd", fromjson("{aggregate: 'c', pipeline: [{$out: 'out'}]}"), 1, 0,
                                  nullptr, 0, m);
         },
         {"getVersion test.out"},
         [](const unittest::ReplyFields& reply) {
             ASSERT_EQ(1u, reply.docs.size());
             EXPECT_EQ(1.0, reply.docs[0].getField("ok").numberDouble()) << reply.docs[0].toString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const unittest::ScopedHook<ShardingFace, RecordingShardingFace> face;
        Message request;
        c.assemble(request);
        const unittest::ReplyFields reply = send(request);
        c.checkReply(reply);
        // The expected questions are asked in their order, among others.
        std::string asked;
        for (const std::string& question : face->asked)
            asked += question + "; ";
        auto next = face->asked.begin();
        for (const std::string& question : c.expectedQuestions) {
            next = std::find(next, face->asked.end(), question);
            ASSERT_NE(face->asked.end(), next) << question << " is not among, in order: " << asked;
            ++next;
        }
        // Sharding is off, so it takes over no request.
        EXPECT_EQ(face->asked.end(),
                  std::find(face->asked.begin(), face->asked.end(), "handlePossibleShardedMessage"));
    }
}

// A shard that owns the shard keys a: [0, 10) of test.c; whether the
// connection came through a router is the test's to set.
struct ShardOwningTheLowKeys : ShardingFace {
    bool enabled() override {
        return true;
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override {
        return ns == kNs ? view : nullptr;
    }
    bool needsMetadataForConnection() override {
        return fromRouter;
    }

    const CollectionShardingViewPtr view =
        std::make_shared<unittest::OwnedRangesView>("a", unittest::OwnedRangesView::Ranges{{0, 10}});
    bool fromRouter = false;
};

// Documents of chunks the shard does not own (orphans, or a range being
// received) are left out only for a router's connection: any other client of
// a shard, the shard's own migration among them, reads the collection whole.
TEST_F(ShardingFaceCallersTest, OnlyARoutersReadsLeaveOutTheDocumentsOfChunksTheShardDoesNotOwn) {
    const unittest::ScopedHook<ShardingFace, ShardOwningTheLowKeys> face;
    Message insert;
    assembleInsertRequest(kNs, {fromjson("{_id: 1, a: 5}"), fromjson("{_id: 2, a: 50}")}, 0, insert);
    send(insert);
    for (const bool fromRouter : {false, true}) {
        SCOPED_TRACE(fromRouter ? "a router's connection" : "another client's connection");
        face->fromRouter = fromRouter;
        Message find;
        assembleQueryRequest(kNs, fromjson("{a: {$gte: 0}}"), 0, 0, nullptr, 0, find);
        const unittest::ReplyFields found = send(find);
        ASSERT_EQ(fromRouter ? 1u : 2u, found.docs.size());
        EXPECT_EQ(5, found.docs[0].getField("a").numberInt());

        Message findAndModify;
        assembleQueryRequest("test.$cmd",
                             fromjson("{findAndModify: 'c', query: {a: {$gte: 20}}, sort: {a: 1}, "
                                      "update: {$inc: {n: 1}}}"),
                             1, 0, nullptr, 0, findAndModify);
        const unittest::ReplyFields modified = send(findAndModify);
        ASSERT_EQ(1u, modified.docs.size());
        const BSONElement value = modified.docs[0].getField("value");
        if (fromRouter)
            EXPECT_EQ(Null, value.type()) << modified.docs[0];
        else {
            ASSERT_EQ(Object, value.type()) << modified.docs[0];
            EXPECT_EQ(2, value.Obj().getField("_id").numberInt()) << modified.docs[0];
        }
    }
}

}  // namespace sharding_face_callers_test
}  // namespace telvo
