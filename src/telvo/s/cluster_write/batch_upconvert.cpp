/*
 * Translates in both directions between the legacy write protocol and batched writes. On the way
 * in, msgToBatchRequests picks a reader by operation code, and each reader pulls the fields from
 * the message in wire order and appends finished requests to the caller's vector. On the way out,
 * batchErrorToLastError reduces a batched reply to the single outcome that a last-error record can
 * hold.
 */
#include "telvo/s/cluster_write/batch_upconvert.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

constexpr int kMaxInsertBatchBytes = 16 * 1024 * 1024;

void insertMessageToRequests(const Message& msg, OwnedBatchRequests* requests) {
    DbMessage dbMsg(msg);
    const std::string ns = dbMsg.getns();
    // The legacy flag has the opposite sense: continuing on error means an unordered batch.
    const bool ordered = (dbMsg.reservedField() & InsertOption_ContinueOnError) == 0;

    // Reading every document first keeps the message's checks in one place;
    // the documents point into the message.
    std::vector<BSONObj> documents;
    // The first document is read without asking whether there is one, so an insert without
    // documents meets the reader's checks instead of giving no requests.
    do {
        documents.push_back(dbMsg.nextJsObj());
    } while (dbMsg.moreJSObjs());

    std::size_t next = 0;
    while (next < documents.size()) {
        auto request = std::make_unique<BatchedCommandRequest>(BatchedCommandRequest::BatchType_Insert);
        request->setNS(ns);
        request->setOrdered(ordered);
        long long batchBytes = 0;
        // The first document goes in without a size check, so the outer loop moves on even when
        // that document is over the limit. With three documents of 6 MiB, the second brings the
        // sum to 12 and fits; the third would make 18, so it starts the next request.
        do {
            request->getInsertRequest()->addToDocuments(documents[next]);
            batchBytes += documents[next].objsize();
            next++;
        } while (next < documents.size() && batchBytes + documents[next].objsize() <= kMaxInsertBatchBytes);
        requests->push_back(std::move(request));
    }
}

std::unique_ptr<BatchedCommandRequest> updateMessageToRequest(const Message& msg) {
    DbMessage dbMsg(msg);
    const std::string ns = dbMsg.getns();
    // Flags, query and update expression are read in the order they have in the message; each read
    // moves the position for the next.
    const int flags = dbMsg.pullInt();
    const BSONObj query = dbMsg.nextJsObj();
    const BSONObj updateExpr = dbMsg.nextJsObj();

    auto updateDoc = std::make_unique<BatchedUpdateDocument>();
    updateDoc->setQuery(query);
    updateDoc->setUpdateExpr(updateExpr);
    updateDoc->setUpsert((flags & UpdateOption_Upsert) != 0);
    updateDoc->setMulti((flags & UpdateOption_Multi) != 0);
    auto request = std::make_unique<BatchedCommandRequest>(BatchedCommandRequest::BatchType_Update);
    request->setNS(ns);
    request->getUpdateRequest()->addToUpdates(updateDoc.release());
    return request;
}

std::unique_ptr<BatchedCommandRequest> deleteMessageToRequest(const Message& msg) {
    DbMessage dbMsg(msg);
    const std::string ns = dbMsg.getns();
    const int flags = dbMsg.pullInt();
    const BSONObj query = dbMsg.nextJsObj();

    auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
    // A limit of 0 stands for no limit, so a delete without the flag removes all matches.
    deleteDoc->setLimit((flags & RemoveOption_JustOne) != 0 ? 1 : 0);
    deleteDoc->setQuery(query);
    auto request = std::make_unique<BatchedCommandRequest>(BatchedCommandRequest::BatchType_Delete);
    request->setNS(ns);
    request->getDeleteRequest()->addToDeletes(deleteDoc.release());
    return request;
}

}  // namespace

// An operation that is neither insert nor update is read as a delete, so the caller must pass none
// but these three kinds.
void msgToBatchRequests(const Message& msg, OwnedBatchRequests* requests) {
    massert(13273, "single data buffer expected", msg.singleData() && msg.pieces().empty());
    const int opCode = msg.operation();
    if (opCode == dbInsert)
        insertMessageToRequests(msg, requests);
    else if (opCode == dbUpdate)
        requests->push_back(updateMessageToRequest(msg));
    else
        requests->push_back(deleteMessageToRequest(msg));
}

bool batchErrorToLastError(const BatchedCommandRequest& request, const BatchedCommandResponse& response,
                           LastError* error) {
    // Owns the detail built for a failed command. It is declared out here because lastBatchError
    // may point to it until the error has been raised.
    std::unique_ptr<WriteErrorDetail> commandError;
    const WriteErrorDetail* lastBatchError = nullptr;
    if (!response.getOk()) {
        commandError = std::make_unique<WriteErrorDetail>();
        commandError->setErrCode(response.getErrCode());
        commandError->setErrMessage(response.getErrMessage());
        lastBatchError = commandError.get();
    } else if (response.isErrDetailsSet() && response.sizeErrDetails() > 0) {
        // Of several write errors the last one is reported: 11000 followed by 11001 leaves 11001.
        lastBatchError = response.getErrDetails().back();
    }

    if (lastBatchError) {
        const std::string message =
            lastBatchError->getErrMessage().empty() ? "see code for details" : lastBatchError->getErrMessage();
        error->raiseError(lastBatchError->getErrCode(), message.c_str());
        return true;
    }

    if (request.getBatchType() == BatchedCommandRequest::BatchType_Update) {
        BSONObj upsertedId;
        int numUpserted = 0;
        if (response.isUpsertDetailsSet()) {
            numUpserted = static_cast<int>(response.sizeUpsertDetails());
            const BatchedUpsertDetail* lastUpsert = response.getUpsertDetails().back();
            // The record describes the last write, so an upsert counts here just when it was the
            // final item. With two updates and an upsert at index 0, 0 + 1 is not 2 and the id
            // stays empty.
            if (lastUpsert->getIndex() + 1 == static_cast<int>(request.sizeWriteOps())) {
                BSONObjBuilder builder;
                builder.appendAs(lastUpsert->getUpsertedID().firstElement(), "upserted");
                upsertedId = builder.obj();
            }
        }
        // What remains of n without the upserts are matches of existing documents: n 2 with one
        // upsert gives 1 > 0, an update of existing data, and n 1 with one upsert gives false.
        error->recordUpdate(response.getN() - numUpserted > 0, response.getN(), upsertedId);
    } else if (request.getBatchType() == BatchedCommandRequest::BatchType_Delete) {
        error->recordDelete(response.getN());
    }
    return false;
}

}  // namespace telvo
