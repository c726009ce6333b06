/*
 * Runs a batch one write at a time: safeWriteBatch hands each item to the SafeWriter, reads the
 * getLastError reply first for errors and then for counts, and folds both into the response. A
 * reply that leaves a write's outcome unknown ends the batch with a bare failure, while a write
 * error is recorded under its index. The write concern travels with the last write; when that
 * write is not reached or fails, enforceWriteConcern applies it to the writes that succeeded.
 */
#include "telvo/s/cluster_write/batch_downconvert.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// The flag goes in first because a command is named by its first field. {w: 2} gives
// {getLastError: true, w: 2}.
BSONObj buildGLECommand(const BSONObj& writeConcern) {
    BSONObjBuilder builder;
    builder.appendBool("getLastError", true);
    builder.appendElements(writeConcern);
    return builder.obj();
}

// A missing field and one of another type both read as empty, so the err: null of a successful
// write looks the same as no err at all.
std::string stringField(const BSONObj& doc, StringData name) {
    const BSONElement element = doc.getField(name);
    return element.type() == String ? element.str() : std::string();
}

// Zero, which is also what a reply without a code yields, becomes UnknownError, so that an error
// does not carry a success code.
ErrorCode::Error knownCodeOr8(int code) {
    return code == 0 ? ErrorCode::UnknownError : exceptionCodeToErrorCode(code);
}

}  // namespace

// No result is taken from the legacy write calls; the outcome comes from the getLastError sent
// next on the same connection, so no other operation may come between the two.
Status DBClientSafeWriter::safeWrite(DBClientBase* conn, const BatchItemRef& itemRef, const BSONObj& writeConcern,
                                     BSONObj* gleResponse) {
    const BatchedCommandRequest& request = *itemRef.request;
    const std::string& ns = request.getNS();
    try {
        switch (request.getBatchType()) {
            case BatchedCommandRequest::BatchType_Insert:
                conn->insert(ns, request.getInsertRequest()->getDocumentsAt(itemRef.itemIndex), 0);
                break;
            case BatchedCommandRequest::BatchType_Update: {
                const BatchedUpdateDocument& update = *request.getUpdateRequest()->getUpdatesAt(itemRef.itemIndex);
                conn->update(ns, Query(update.getQuery()), update.getUpdateExpr(), update.getUpsert(),
                             update.getMulti());
                break;
            }
            case BatchedCommandRequest::BatchType_Delete: {
                const BatchedDeleteDocument& deleteDoc = *request.getDeleteRequest()->getDeletesAt(itemRef.itemIndex);
                conn->remove(ns, Query(deleteDoc.getQuery()), deleteDoc.getLimit() == 1);
                break;
            }
        }
        conn->runCommand(nsToDatabaseSubstring(ns).toString(), buildGLECommand(writeConcern), *gleResponse, 0);
    } catch (const DBException& e) {
        // The exception can come from the write or from getLastError, so this status does not tell
        // whether the write was applied.
        return e.toStatus();
    }
    return Status::OK();
}

Status DBClientSafeWriter::enforceWriteConcern(DBClientBase* conn, const std::string& dbName,
                                               const BSONObj& writeConcern, BSONObj* gleResponse) {
    try {
        BSONObj resetResponse;
        // Clears the connection's last error first; otherwise getLastError could report the write
        // that failed earlier in the batch instead of the state of the write concern.
        conn->runCommand(dbName, BSONObjBuilder().append("resetError", 1).obj(), resetResponse, 0);
        conn->runCommand(dbName, buildGLECommand(writeConcern), *gleResponse, 0);
    } catch (const DBException& e) {
        return e.toStatus();
    }
    return Status::OK();
}

// The order of the branches matters: replication failures come first, since they can also carry
// err text or ok false and would otherwise be taken for a write error or an unknown outcome. The
// errors struct must come in empty, as its members are set here but not reset.
Status BatchSafeWriter::extractGLEErrors(const BSONObj& gleResponse, GLEErrors* errors) {
    const bool ok = gleResponse.getField("ok").trueValue();
    const std::string err = stringField(gleResponse, "err");
    const std::string errMsg = stringField(gleResponse, "errmsg");
    const std::string wNote = stringField(gleResponse, "wnote");
    const std::string jNote = stringField(gleResponse, "jnote");
    const int code = gleResponse.getField("code").numberInt();
    const bool timeout = gleResponse.getField("wtimeout").trueValue();

    if (err == "norepl" || err == "noreplset") {
        errors->wcError = std::make_unique<WCErrorDetail>();
        errors->wcError->setErrCode(ErrorCode::WriteConcernFailed);
        // Takes the most detailed text present: {err: 'norepl', wnote: 'no replication'} gives 'no
        // replication', and with neither errmsg nor wnote the message is 'norepl' itself.
        errors->wcError->setErrMessage(!errMsg.empty() ? errMsg : !wNote.empty() ? wNote : err);
    } else if (timeout) {
        errors->wcError = std::make_unique<WCErrorDetail>();
        errors->wcError->setErrCode(ErrorCode::WriteConcernFailed);
        errors->wcError->setErrMessage(!errMsg.empty() ? errMsg : err);
        errors->wcError->setErrInfo(BSONObjBuilder().appendBool("wtimeout", true).obj());
    } else if (code == ErrorCode::WriteConcernFailed || code == ErrorCode::UnknownReplWriteConcern ||
               code == ErrorCode::NotMaster || code == 10990 || code == 14830 || code == 16805) {
        // The reply {ok: 0, code: 10107, errmsg: 'not master'} lands here, so the method returns
        // OK with a write-concern error that keeps the code as reported.
        errors->wcError = std::make_unique<WCErrorDetail>();
        errors->wcError->setErrCode(code);
        errors->wcError->setErrMessage(errMsg);
    } else if (!ok) {
        return Status(knownCodeOr8(code), errMsg);
    } else if (!err.empty()) {
        errors->writeError = std::make_unique<WriteErrorDetail>();
        errors->writeError->setErrCode(knownCodeOr8(code));
        errors->writeError->setErrMessage(err);
    } else if (!jNote.empty()) {
        // Reached only with ok true and err empty, so a journaling note does not hide a write
        // error.
        errors->wcError = std::make_unique<WCErrorDetail>();
        errors->wcError->setErrCode(ErrorCode::WriteConcernFailed);
        errors->wcError->setErrMessage(jNote);
    }

    // A write to a stale shard version that the server queued for writeback.
    if (gleResponse.hasFieldNamed("writeback") && gleResponse.getField("writebackSince").numberInt() == 0) {
        if (errors->writeError) {
            warning() << "both a write error and a writeback were reported "
                      << "when processing a legacy write: " << errors->writeError->toBSON();
        }
        // Replaces a write error found above, which then survives in the log line alone.
        errors->writeError = std::make_unique<WriteErrorDetail>();
        errors->writeError->setErrCode(ErrorCode::StaleShardVersion);
        errors->writeError->setErrInfo(BSONObjBuilder().appendBool("downconvert", true).obj());
        errors->writeError->setErrMessage("shard version was stale");
    }
    return Status::OK();
}

// Leaves upsertedId and lastOp as they were when the reply lacks them, so stats should be fresh
// for each reply.
void extractGLEStats(const BSONObj& gleResponse, GLEStats* stats) {
    stats->n = gleResponse.getField("n").numberInt();
    const BSONElement upserted = gleResponse.getField("upserted");
    if (!upserted.eoo()) {
        BSONObjBuilder builder;
        builder.appendAs(upserted, "upserted");
        stats->upsertedId = builder.obj();
    }
    const BSONElement lastOp = gleResponse.getField("lastOp");
    // Timestamp(9, 1) reads as 9000 milliseconds and increment 1, and the division restores the 9
    // seconds.
    if (lastOp.type() == Timestamp)
        stats->lastOp = OpTime(static_cast<std::uint32_t>(lastOp.timestampMillis() / 1000), lastOp.timestampIncrement());
}

BSONObj fixWriteConcernForConfig(const BSONObj& writeConcern) {
    BSONObjBuilder builder;
    BSONObjIterator it(writeConcern);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (element.fieldNameSlice() != "w")
            builder.append(element);
    }
    return builder.obj();
}

void BatchSafeWriter::safeWriteBatch(DBClientBase* conn, const BatchedCommandRequest& request,
                                     BatchedCommandResponse* response) {
    const std::string& ns = request.getNS();
    const std::string dbName = ns.substr(0, ns.find('.'));
    response->setN(0);

    const int numWrites = static_cast<int>(request.sizeWriteOps());
    // The request's write concern, which the last write carries.
    BSONObj requestWriteConcern;
    if (request.isWriteConcernSet()) {
        requestWriteConcern = request.getWriteConcern();
        if (dbName == "config")
            requestWriteConcern = fixWriteConcernForConfig(requestWriteConcern);
    }
    // Clearing first drops the counts and errors of earlier writes: a batch whose second
    // getLastError fails answers without n, although its first write went through.
    const auto fail = [response](const Status& status) {
        response->clear();
        response->setOk(0);
        response->setErrCode(status.code());
        response->setErrMessage(status.reason());
    };

    int numErrors = 0;
    int numSent = 0;
    bool wcApplied = false;
    std::unique_ptr<WCErrorDetail> wcError;
    for (int i = 0; i < numWrites; i++) {
        // A write error stops an ordered batch before its next write; a write-concern error does
        // not, as it is kept apart in wcError.
        if (request.getOrdered() && response->isErrDetailsSet())
            break;
        const bool isLastWrite = i == numWrites - 1;
        const BSONObj writeConcern = isLastWrite ? requestWriteConcern : BSONObj();

        BSONObj gleResponse;
        GLEErrors errors;
        Status status = _safeWriter->safeWrite(conn, BatchItemRef{&request, i}, writeConcern, &gleResponse);
        if (status.isOK())
            status = extractGLEErrors(gleResponse, &errors);
        if (!status.isOK())
            return fail(status);
        numSent++;

        GLEStats stats;
        extractGLEStats(gleResponse, &stats);
        // A legacy insert reports n: 0, hence the count of 1 for an insert without a write error;
        // updates and deletes use the reply's n.
        const int count =
            request.getBatchType() == BatchedCommandRequest::BatchType_Insert && !errors.writeError ? 1 : stats.n;
        response->setN(response->getN() + count);
        if (!stats.upsertedId.isEmpty()) {
            auto upsert = std::make_unique<BatchedUpsertDetail>();
            upsert->setIndex(i);
            upsert->setUpsertedID(stats.upsertedId);
            response->addToUpsertDetails(upsert.release());
        }
        response->setLastOp(stats.lastOp);

        // Only the last write carries the write concern.
        wcApplied = isLastWrite && (!errors.writeError ||
                                    errors.writeError->getErrCode() == ErrorCode::StaleShardVersion);
        if (errors.writeError) {
            errors.writeError->setIndex(i);
            response->addToErrDetails(errors.writeError.release());
            numErrors++;
        }
        // A write-concern error on an earlier write is dropped, as that write was sent without the
        // request's write concern.
        wcError = isLastWrite ? std::move(errors.wcError) : nullptr;
    }

    // The writes that succeeded get the write concern, also when an ordered
    // batch stopped at an error before its last write.
    if (numSent > numErrors && !wcApplied) {
        // Ordered inserts failing at the second of three give numSent 2 and numErrors 1, so one
        // successful write still needs the write concern. Had the first one failed, 1 > 1 would be
        // false and nothing more would be sent.
        BSONObj gleResponse;
        GLEErrors enforced;
        Status status = _safeWriter->enforceWriteConcern(conn, dbName, requestWriteConcern, &gleResponse);
        if (status.isOK())
            status = extractGLEErrors(gleResponse, &enforced);
        if (!status.isOK())
            return fail(status);
        wcError = std::move(enforced.wcError);
    }
    if (wcError)
        response->setWriteConcernError(wcError.release());
    response->setOk(1);
}

}  // namespace telvo
