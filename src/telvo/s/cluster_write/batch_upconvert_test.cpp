/*
 * Tests the conversion of legacy messages to batched requests and of batched replies to last
 * errors, first with fixed cases and then with generated ones. The fixed cases build messages with
 * the client's assemble functions and cover flags, size cutting and damaged input. The generated
 * test joins both directions: RoundTripGenerator makes a batch, BatchSafeWriter sends it through a
 * fake connection, and the captured frames are converted back and compared with singleWriteOf. A
 * fixed seed keeps the generated batches the same from run to run.
 */
#include "telvo/s/cluster_write/batch_upconvert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/s/cluster_write/batch_downconvert.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/same_document.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

OwnedBatchRequests upconvert(const Message& msg) {
    OwnedBatchRequests requests;
    msgToBatchRequests(msg, &requests);
    return requests;
}

TEST(BatchUpconvertTest, LegacyMessagesBecomeBatchedRequests) {
    {
        // Setting ContinueOnError must show up as ordered: false in the request.
        Message insert;
        assembleInsertRequest("test.c", {fromjson("{a: 1}"), fromjson("{a: 2}")}, InsertOption_ContinueOnError,
                              insert);
        const OwnedBatchRequests requests = upconvert(insert);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(unittest::sameDocument(
            fromjson("{insert: 'test.c', documents: [{a: 1}, {a: 2}], ordered: false}"), requests[0]->toBSON()));
    }
    {
        Message update;
        // Both flags are set at once, so the test shows that each bit is read on its own.
        assembleUpdateRequest("test.c", fromjson("{a: 1}"), fromjson("{$set: {b: 1}}"),
                              UpdateOption_Upsert | UpdateOption_Multi, update);
        const OwnedBatchRequests requests = upconvert(update);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(unittest::sameDocument(
            fromjson("{update: 'test.c', updates: [{q: {a: 1}, u: {$set: {b: 1}}, multi: true, upsert: true}]}"),
            requests[0]->toBSON()));
    }
    for (const int flags : {0, static_cast<int>(RemoveOption_JustOne)}) {
        Message remove;
        assembleDeleteRequest("test.c", fromjson("{a: 1}"), flags, remove);
        const OwnedBatchRequests requests = upconvert(remove);
        ASSERT_EQ(requests.size(), 1u);
        // Comparing the limit with the flags works because the just-one flag has the value 1, the
        // same as the limit it stands for; without flags both are 0.
        EXPECT_EQ(requests[0]->getDeleteRequest()->getDeletesAt(0)->getLimit(), flags);
    }
}

TEST(BatchUpconvertTest, AnInsertAboveSixteenMebibytesIsCutAtDocumentBoundaries) {
    // Two such documents come to a little over 12 MiB and fit, a third would pass 18 MiB, hence
    // the expected split into two writes and one.
    const std::string sixMiB(6 * 1024 * 1024, 'x');
    // A hundred bytes above 16 MiB are enough to pass the limit.
    const std::string seventeenMiB(16 * 1024 * 1024 + 100, 'y');
    std::vector<BSONObj> documents;
    for (int i = 0; i < 3; i++)
        documents.push_back(BSONObjBuilder().append("_id", i).append("s", sixMiB).obj());
    Message insert;
    assembleInsertRequest("test.c", documents, 0, insert);
    const OwnedBatchRequests requests = upconvert(insert);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]->sizeWriteOps(), 2u);
    EXPECT_EQ(requests[1]->sizeWriteOps(), 1u);
    // The later piece must carry the ordered flag of the message too, not just the first.
    EXPECT_TRUE(requests[1]->getOrdered());

    // A document above the limit on its own ends in a request of its own.
    Message large;
    // The small document comes first, so the large one has to close a request that is already
    // begun and then open its own in spite of its size.
    assembleInsertRequest("test.c", {fromjson("{a: 1}"), BSONObjBuilder().append("s", seventeenMiB).obj()}, 0, large);
    EXPECT_EQ(upconvert(large).size(), 2u);
}

TEST(BatchUpconvertTest, ADamagedMessageFailsWithTheReadersError) {
    Message insert;
    assembleInsertRequest("test.c", {fromjson("{a: 1}")}, 0, insert);
    // {a: 1} takes 12 bytes: 4 for the length, 1 for the type, 2 for the name with its zero, 4 for
    // the number and 1 for the end. It closes the message, so 8 bytes from the end is offset 4 in
    // the document. 0x33 is not a BSON type.
    insert.singleData()[insert.size() - 8] = 0x33;  // the type byte of "a"
    OwnedBatchRequests requests;
    try {
        msgToBatchRequests(insert, &requests);
        // Without this line the test would pass if the damaged document were accepted and no
        // exception came.
        FAIL() << "a damaged document was read";
    } catch (const DBException& e) {
        EXPECT_EQ(e.getCode(), 10307);
    }
}

// Checks the whole record after each conversion, so a field that should stay at its initial value
// is tested as well as one that should change.
TEST(BatchUpconvertTest, BatchedRepliesBecomeLastErrors) {
    struct Case {
        std::string request;
        std::string response;
        bool recorded;
        int code;
        std::string msg;
        LastError::UpdatedExistingType updatedExisting;
        long long nObjects;
        std::string upserted;
    };
    // The first row has an empty errmsg and so gets the stock text. A successful insert records
    // nothing, which is why the last row expects nObjects 0 although n is 1, while the delete
    // passes its n of 4 on.
    const std::vector<Case> cases = {
        {"{insert: 'c', documents: [{a: 1}]}", "{ok: 0, code: 8, errmsg: ''}", true, 8, "see code for details",
         LastError::NotUpdate, 0, "{}"},
        {"{insert: 'c', ordered: false, documents: [{a: 1}, {a: 2}]}",
         "{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'first'}, {index: 1, code: 11001, errmsg: "
         "'last'}]}",
         true, 11001, "last", LastError::NotUpdate, 0, "{}"},
        {"{update: 'c', updates: [{q: {a: 1}, u: {b: 1}, upsert: true}, {q: {a: 2}, u: {b: 1}}]}",
         "{ok: 1, n: 2, upserted: [{index: 0, _id: 7}]}", false, 0, "", LastError::True, 2, "{}"},
        {"{update: 'c', updates: [{q: {a: 1}, u: {b: 1}, upsert: true}]}", "{ok: 1, n: 1, upserted: [{index: 0, _id: 7}]}",
         false, 0, "", LastError::False, 1, "{ upserted: 7 }"},
        {"{delete: 'c', deletes: [{q: {}, limit: 0}]}", "{ok: 1, n: 4}", false, 0, "", LastError::NotUpdate, 4, "{}"},
        {"{insert: 'c', documents: [{a: 1}]}", "{ok: 1, n: 1}", false, 0, "", LastError::NotUpdate, 0, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request + " " + c.response);
        const auto request = cluster_write_test::parseRequest(c.request);
        BatchedCommandResponse response;
        std::string errMsg;
        // Parsing the reply gives the response the same error and upsert details that the
        // conversion reads; a row with a malformed reply stops the test here with the parser's
        // message.
        ASSERT_TRUE(response.parseBSON(fromjson(c.response), &errMsg)) << errMsg;
        LastError error;
        error.reset(true);
        EXPECT_EQ(batchErrorToLastError(*request, response, &error), c.recorded);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.msg, c.msg);
        EXPECT_EQ(error.updatedExisting, c.updatedExisting);
        EXPECT_EQ(error.nObjects, c.nObjects);
        EXPECT_EQ(error.upsertedId.toString(), c.upserted);
    }
}

// The two roads give one answer: a generated batch run as legacy writes (the
// messages the legacy writer sends) and converted back gives, write by
// write, the batch it came from.
class RoundTripGenerator {
public:
    explicit RoundTripGenerator(unsigned seed) : _random(seed) {}

    // Gives documents of zero to three fields, so empty ones occur. Names come from a to e and can
    // repeat within a document, and the values are a number from -500 to 499, a string of up to 19
    // characters or a nested {$gt: n}.
    BSONObj document() {
        BSONObjBuilder builder;
        const int fields = pick(4);
        for (int i = 0; i < fields; i++) {
            const std::string name = std::string(1, static_cast<char>('a' + pick(5)));
            switch (pick(3)) {
                case 0:
                    builder.append(name, pick(1000) - 500);
                    break;
                case 1:
                    builder.append(name, std::string(static_cast<std::size_t>(pick(20)), 'q'));
                    break;
                default:
                    builder.append(name, BSONObjBuilder().append("$gt", pick(9)).obj());
                    break;
            }
        }
        return builder.obj();
    }

    std::unique_ptr<BatchedCommandRequest> request() {
        const int kind = pick(3);
        // The cast needs the three batch types to have the values 0 to 2, which are the results of
        // pick(3).
        auto request = std::make_unique<BatchedCommandRequest>(static_cast<BatchedCommandRequest::BatchType>(kind));
        request->setNS("test.c" + std::to_string(pick(3)));
        // One to five writes, so a batch is never empty.
        const int writes = 1 + pick(5);
        for (int i = 0; i < writes; i++) {
            if (kind == BatchedCommandRequest::BatchType_Insert) {
                request->getInsertRequest()->addToDocuments(document());
            } else if (kind == BatchedCommandRequest::BatchType_Update) {
                auto update = std::make_unique<BatchedUpdateDocument>();
                update->setQuery(document());
                update->setUpdateExpr(BSONObjBuilder().append("$set", document()).obj());
                update->setUpsert(pick(2) == 1);
                update->setMulti(pick(2) == 1);
                request->getUpdateRequest()->addToUpdates(update.release());
            } else {
                auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
                deleteDoc->setQuery(document());
                // Stays with 0 and 1, the limits a legacy delete can express. Another value would
                // be sent without the just-one flag and come back as 0.
                deleteDoc->setLimit(pick(2));
                request->getDeleteRequest()->addToDeletes(deleteDoc.release());
            }
        }
        return request;
    }

private:
    // Returns 0 to below - 1, so below must be positive. The plain remainder gives the same
    // numbers with any standard library, which the standard's distributions do not promise.
    int pick(int below) {
        return static_cast<int>(_random() % static_cast<unsigned>(below));
    }
    std::mt19937 _random;
};

// The write at index of request as its own one-write request.
BSONObj singleWriteOf(const BatchedCommandRequest& request, int index) {
    BatchedCommandRequest single(request.getBatchType());
    single.setNS(request.getNS());
    if (request.getBatchType() == BatchedCommandRequest::BatchType_Insert) {
        single.getInsertRequest()->addToDocuments(request.getInsertRequest()->getDocumentsAt(index));
        // The legacy writer sends inserts with flags 0, which convert back to an explicit ordered:
        // true. Updates and deletes come back without that field, so it is set for inserts alone.
        single.setOrdered(true);
    } else if (request.getBatchType() == BatchedCommandRequest::BatchType_Update) {
        auto update = std::make_unique<BatchedUpdateDocument>();
        // The original request is const and keeps its item, so the new request gets a clone that
        // it can own.
        request.getUpdateRequest()->getUpdatesAt(index)->cloneTo(update.get());
        single.getUpdateRequest()->addToUpdates(update.release());
    } else {
        auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
        request.getDeleteRequest()->getDeletesAt(index)->cloneTo(deleteDoc.get());
        single.getDeleteRequest()->addToDeletes(deleteDoc.release());
    }
    return single.toBSON();
}

TEST(BatchUpconvertTest, GeneratedBatchesRunAsLegacyWritesConvertBackToThemselves) {
    // Setting the variable is enough to get the long run; its value is not read.
    const char* longRun = std::getenv("TELVO_LONG_DIFFERENTIAL");
    const int rounds = longRun ? 20000 : 300;
    RoundTripGenerator generator(20261217);
    for (int round = 0; round < rounds; round++) {
        const auto request = generator.request();
        client_test::FakeDBClient conn;
        // Queues one reply for each write, as each is followed by one getLastError. They all
        // report success, so the last write applies the write concern and no separate enforcement
        // asks for a further reply.
        for (std::size_t i = 0; i < request->sizeWriteOps(); i++)
            conn.queueCommandReply("{ok: 1, err: null, n: 1}");
        DBClientSafeWriter safeWriter;
        BatchSafeWriter batchWriter(&safeWriter);
        BatchedCommandResponse response;
        batchWriter.safeWriteBatch(&conn, *request, &response);
        // Stops at a batch that failed, since its frames would not cover all the writes.
        ASSERT_EQ(response.getOk(), 1) << response.toBSON();

        int writeIndex = 0;
        // The frames hold the writes mixed with their getLastError commands. The commands travel
        // as queries and are skipped without moving writeIndex, which keeps it in step with the
        // items of the request.
        for (const std::string& frame : conn.sent) {
            Message msg;
            client_test::frameToMessage(frame, msg);
            if (msg.operation() == dbQuery)
                continue;
            const OwnedBatchRequests back = upconvert(msg);
            // A frame carries a single small write, so the size cut cannot split it.
            ASSERT_EQ(back.size(), 1u);
            const BSONObj expected = singleWriteOf(*request, writeIndex);
            ASSERT_TRUE(unittest::sameDocument(expected, back[0]->toBSON()))
                << "round " << round << " write " << writeIndex << " of " << request->toBSON();
            writeIndex++;
        }
        // Catches writes that were not sent at all: the loop above compares just the frames it
        // finds and would pass with none.
        ASSERT_EQ(writeIndex, static_cast<int>(request->sizeWriteOps())) << request->toBSON();
    }
}

}  // namespace
}  // namespace telvo
