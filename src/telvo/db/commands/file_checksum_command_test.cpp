/*
 * Runs filemd5 against small chunk collections and compares each reply with a digest computed
 * independently over the same text. The fixture creates the index that the command's plan needs. A
 * test then stores chunks through addChunk and reads the digest, chunk count or error code from
 * the reply. chunkText supplies both the stored bytes and the expected input, so the two sides
 * cannot drift apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/foundation/md5.h"

namespace telvo {
namespace {

class FileMD5Test : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The command asks for a plan without a table scan, so the chunks need an index on
        // files_id and n; RequestErrors shows the refusal for a collection that has none.
        client.insert("test.system.indexes", fromjson("{key: {files_id: 1, n: 1}, name: 'files_id_1_n_1', "
                                                      "ns: 'test.fs.chunks'}"));
    }

    // Chunk n of file 7 holds the text "chunk <n>|".
    static std::string chunkText(int n) {
        // The number makes each chunk's bytes distinct, so a skipped, repeated or reordered chunk
        // changes the digest.
        return "chunk " + std::to_string(n) + "|";
    }
    void addChunk(int n, const std::string& collection = "test.fs.chunks") {
        const std::string text = chunkText(n);
        client.insert(collection, BSONObjBuilder()
                                      .append("files_id", 7)
                                      .append("n", n)
                                      .appendBinData("data", static_cast<int>(text.size()), BinDataGeneral,
                                                     text.data())
                                      .obj());
    }

    DBDirectClient client{DirectPrivilege::kSession};
};

TEST_F(FileMD5Test, DigestOfConsecutiveChunks) {
    // With no chunks stored, the walk ends at once and the reply is the digest of empty input, not
    // an error.
    EXPECT_EQ(md5HexOfParts({}), run("{filemd5: 7}").getField("md5").str());
    for (int n = 0; n < 3; ++n)
        addChunk(n);
    const BSONObj reply = run("{filemd5: 7}");
    EXPECT_EQ(3, reply.getField("numChunks").numberInt()) << reply;
    EXPECT_EQ(md5HexOfParts({chunkText(0), chunkText(1), chunkText(2)}), reply.getField("md5").str());
    EXPECT_FALSE(reply.hasFieldNamed("md5state"));
    // startAt and md5state are read only with partialOk.
    EXPECT_EQ(reply.getField("md5").str(), run("{filemd5: 7, startAt: 2}").getField("md5").str());
}

TEST_F(FileMD5Test, AGapFailsUnlessPartialAndAContinuationFinishesTheFile) {
    // The walk expects 0, 1, 2 and meets 3 in third place. That raises 10040 in a plain request
    // and ends a partial one with two chunks hashed.
    addChunk(0);
    addChunk(1);
    addChunk(3);
    const BSONObj refused = run("{filemd5: 7}");
    EXPECT_EQ(0.0, refused.getField("ok").numberDouble());
    EXPECT_EQ(10040, refused.getField("code").numberInt()) << refused;

    const BSONObj partial = run("{filemd5: 7, partialOk: true}");
    EXPECT_EQ(2, partial.getField("numChunks").numberInt()) << partial;
    EXPECT_EQ(md5HexOfParts({chunkText(0), chunkText(1)}), partial.getField("md5").str());
    int length = 0;
    const char* state = partial.getField("md5state").binData(length);
    // A fatal check, because length and state are passed on below. state points into partial,
    // which must therefore stay alive until the continuation is built.
    ASSERT_EQ(88, length);

    // The server that holds chunks 2 onward (here: another root).
    client.insert("test.system.indexes", fromjson("{key: {files_id: 1, n: 1}, name: 'files_id_1_n_1', "
                                                  "ns: 'test.rest.chunks'}"));
    addChunk(2, "test.rest.chunks");
    addChunk(3, "test.rest.chunks");
    BSONObjBuilder continuation;
    continuation.append("filemd5", 7);
    continuation.append("root", "rest");
    continuation.append("partialOk", true);
    // This is the numChunks of the partial reply: the state covers chunks 0 and 1, so 2 comes
    // next. The count goes on from there, which is why the final reply says 4 and not 2.
    continuation.append("startAt", 2);
    continuation.appendBinData("md5state", length, BinDataGeneral, state);
    const BSONObj rest = run(continuation.obj());
    EXPECT_EQ(4, rest.getField("numChunks").numberInt()) << rest;
    EXPECT_EQ(md5HexOfParts({chunkText(0), chunkText(1), chunkText(2), chunkText(3)}), rest.getField("md5").str());
}

TEST_F(FileMD5Test, RequestErrors) {
    addChunk(0);
    const BSONObj badState = run(BSONObjBuilder()
                                     .append("filemd5", 7)
                                     .append("partialOk", true)
                                     .appendBinData("md5state", 3, BinDataGeneral, "abc")
                                     .obj());
    EXPECT_EQ(16247, badState.getField("code").numberInt()) << badState;
    // Without an index on the chunks there is no plan but a table scan.
    client.insert("test.bare.chunks", BSONObjBuilder().append("files_id", 7).append("n", 0).obj());
    EXPECT_EQ(17241, run("{filemd5: 7, root: 'bare'}").getField("code").numberInt());
}

// A walk that ends early without partialOk fails: without this the reply
// carried the digest of the chunks read so far, with "ok": 1.
TEST_F(FileMD5Test, AWalkEndedEarlyIsNotPassedOffAsTheFilesDigest) {
    for (int n = 0; n < 3; ++n)
        addChunk(n);
    // The shard's version of the chunks moves on after the first chunk.
    struct MovingVersion final : ShardingFace {
        // The command asks once before the walk and again after each chunk. The first answer has 1
        // in its upper 32 bits and later ones have 2, so the comparison after chunk 0 already sees
        // a change.
        ChunkVersion getVersion(const std::string&) override {
            return ChunkVersion(static_cast<std::uint64_t>(++calls > 1 ? 2 : 1) << 32, OID());
        }
        int calls = 0;
    };
    std::unique_ptr<ShardingFace> previous = setShardingFace(std::make_unique<MovingVersion>());
    const BSONObj refused = run("{filemd5: 7}");
    // A fresh instance starts counting at zero again. The used one would answer 2 from the start,
    // and the walk would see no change.
    setShardingFace(std::make_unique<MovingVersion>());
    const BSONObj partial = run("{filemd5: 7, partialOk: true}");
    setShardingFace(std::move(previous));

    EXPECT_EQ(0.0, refused.getField("ok").numberDouble()) << refused;
    EXPECT_FALSE(refused.hasFieldNamed("md5")) << refused;
    // Chunk 0 was hashed and counted before the version was compared, so it belongs to the partial
    // digest.
    EXPECT_EQ(1, partial.getField("numChunks").numberInt()) << partial;
    EXPECT_EQ(md5HexOfParts({chunkText(0)}), partial.getField("md5").str());
}

}  // namespace
}  // namespace telvo
