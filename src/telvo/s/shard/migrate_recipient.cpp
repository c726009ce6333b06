/*
 * Checks what the donor sends and keeps the shared record that the recipient commands read and
 * change. The two parsers turn a reply into documents or a FailedToParse status through one common
 * element check. The record pairs a mutex-guarded active flag and error text with an atomic state;
 * a commit moves that state and then sleeps on a condition until the flag is cleared. The commands
 * are thin wrappers that call the process-wide record and append its report to their result.
 */
#include "telvo/s/shard/migrate_recipient.h"

#include <mutex>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/chunk_command_helper.h"
#include "telvo/s/shard/migrate_timing.h"

namespace telvo {

namespace {

Status donorReplyError(const std::string& donor, const std::string& what) {
    return Status(ErrorCode::FailedToParse, "bad reply from donor " + donor + ": " + what);
}

// Each element of the array field a document with an "_id".
Status readIdDocuments(const BSONElement& field,
                       const std::string& donor,
                       const char* command,
                       std::vector<BSONObj>* out) {
    // Obj() needs a document or an array here, which both callers check first. On a refusal out
    // keeps the documents accepted so far, and the callers drop them by returning only the status.
    BSONObjIterator it(field.Obj());
    while (it.hasMore()) {
        const BSONElement element = it.next();
        // Obj() would take an array as well, so the type has to be exactly Object: in [[1, 2]]
        // element 0 is refused here.
        if (element.type() != Object)
            return donorReplyError(donor, std::string(command) + " \"" + field.fieldName() + "\" element " +
                                              element.fieldName() + " is not a document");
        const BSONObj doc = element.Obj();
        if (doc.getField("_id").eoo())
            return donorReplyError(donor, std::string(command) + " \"" + field.fieldName() + "\" element " +
                                              element.fieldName() + " has no _id");
        out->push_back(doc);
    }
    return Status::OK();
}

}  // namespace

StatusWith<std::vector<BSONObj>> parseMigrateCloneReply(const BSONObj& reply, const std::string& donor) {
    // A missing field yields an end-of-object element, whose type is not Array, so one test covers
    // absent and mistyped. The documents returned are views into reply, which must outlive them.
    const BSONElement objects = reply.getField("objects");
    if (objects.type() != Array)
        return donorReplyError(donor, "_migrateClone reply has no \"objects\" array");
    std::vector<BSONObj> docs;
    const Status status = readIdDocuments(objects, donor, "_migrateClone", &docs);
    if (!status.isOK())
        return status;
    return docs;
}

StatusWith<TransferModsBatch> parseTransferModsReply(const BSONObj& reply, const std::string& donor) {
    TransferModsBatch batch;
    const BSONElement size = reply.getField("size");
    batch.size = size.isNumber() ? size.numberLong() : 0;
    for (const char* name : {"deleted", "reload"}) {
        const BSONElement field = reply.getField(name);
        // Looser than the clone reply: an absent or scalar field is skipped and leaves its list
        // empty, and a plain document is read like an array, its values being the elements.
        if (!field.isABSONObj())
            continue;
        std::vector<BSONObj>* out = std::string(name) == "deleted" ? &batch.deleted : &batch.reload;
        const Status status = readIdDocuments(field, donor, "_transferMods", out);
        if (!status.isOK())
            return status;
    }
    return batch;
}

MigrateStatus::MigrateStatus() : _mutex("MigrateStatus") {}

MigrateStatus& migrateStatus() {
    // Never deleted, so no destructor runs at process exit while a thread may still be using the
    // record.
    static MigrateStatus* const status = new MigrateStatus;
    return *status;
}

void MigrateStatus::prepare() {
    mutex::Guard lk(_mutex);
    prepareLocked();
}

void MigrateStatus::prepareLocked() {
    // Checked before the resets, so that the record of a running migration is not wiped. The
    // caller holds _mutex.
    verify(!_active);
    _state.store(READY);
    _errmsg.clear();
    numCloned.store(0);
    clonedBytes.store(0);
    numCatchup.store(0);
    numSteady.store(0);
    _active = true;
}

bool MigrateStatus::getActive() const {
    mutex::Guard lk(_mutex);
    return _active;
}

void MigrateStatus::setActive(bool active) {
    mutex::Guard lk(_mutex);
    _active = active;
    // startCommit reads the state once it sees _active false, so the final state has to be stored
    // before active is cleared.
    _isActiveChanged.notify_all();
}

std::string MigrateStatus::stateName() const {
    switch (getState()) {
        case READY:
            return "ready";
        case CLONE:
            return "clone";
        case CATCHUP:
            return "catchup";
        case STEADY:
            return "steady";
        case COMMIT_START:
            return "commitStart";
        case DONE:
            return "done";
        case FAIL:
            return "fail";
        case ABORT:
            return "abort";
    }
    verify(0);
    return "";
}

std::string MigrateStatus::errmsg() const {
    mutex::Guard lk(_mutex);
    return _errmsg;
}

void MigrateStatus::setErrmsg(const std::string& text) {
    mutex::Guard lk(_mutex);
    _errmsg = text;
}

void MigrateStatus::reportStatus(BSONObjBuilder& builder) const {
    {
        // The chunk's fields under the mutex too: a start may be filling
        // them for the next migration while a status request reads them.
        mutex::Guard lk(_mutex);
        builder.appendBool("active", _active);
        builder.append("ns", ns);
        builder.append("from", from);
        builder.append("min", min);
        builder.append("max", max);
        builder.append("shardKeyPattern", shardKeyPattern);
        // stateName and getState read only the atomic, so they can be called with the mutex held;
        // errmsg() would lock it again, hence _errmsg directly.
        builder.append("state", stateName());
        if (getState() == FAIL)
            builder.append("errmsg", _errmsg);
    }
    BSONObjBuilder counts(builder.subobjStart("counts"));
    counts.append("cloned", numCloned.load());
    counts.append("clonedBytes", clonedBytes.load());
    counts.append("catchup", numCatchup.load());
    counts.append("steady", numSteady.load());
    counts.done();
}

bool MigrateStatus::startCommit(std::chrono::milliseconds wait) {
    // A failed exchange writes the state it found into this variable. The strong form never fails
    // spuriously, so false means the state really was not STEADY, and of two commits racing each
    // other only one gets past.
    State steady = STEADY;
    if (!_state.compare_exchange_strong(steady, COMMIT_START))
        return false;

    // One deadline for all rounds of the loop, so wake-ups with _active still set do not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        mutex::Guard lk(_mutex);
        while (_active) {
            // _active is read again after a time-out, because the thread may have ended while this
            // one was getting the mutex back; that counts as finished.
            if (_isActiveChanged.wait_until(lk.underlying(), deadline) == std::cv_status::timeout && _active) {
                _state.store(FAIL);
                log() << migrateLog << "startCommit never finished!";
                return false;
            }
        }
    }
    if (getState() == DONE)
        return true;
    log() << migrateLog << "startCommit failed, final data failed to transfer";
    return false;
}

void MigrateStatus::abort() {
    _state.store(ABORT);
    setErrmsg("aborted");
}

bool MigrateStatus::prepareIncoming(const IncomingChunk& incoming) {
    mutex::Guard lk(_mutex);
    if (_active)
        return false;
    // Assigns the base part only; the state, counters and error text are left to prepareLocked.
    static_cast<IncomingChunk&>(*this) = incoming;
    // The assigned objects may still point into the caller's buffer; getOwned gives them storage
    // that lasts as long as the record needs it.
    min = min.getOwned();
    max = max.getOwned();
    shardKeyPattern = shardKeyPattern.getOwned();
    prepareLocked();
    return true;
}

namespace {

class RecvChunkStatusCommand final : public ChunkCommandHelper {
public:
    RecvChunkStatusCommand() : ChunkCommandHelper("_recvChunkStatus") {}

    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        migrateStatus().reportStatus(result);
        return true;
    }
};

class RecvChunkCommitCommand final : public ChunkCommandHelper {
public:
    RecvChunkCommitCommand() : ChunkCommandHelper("_recvChunkCommit") {}

    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        // Can block for up to kCommitWait. The report is appended after a failed commit too, so
        // the caller sees which state it ended in.
        const bool ok = migrateStatus().startCommit();
        migrateStatus().reportStatus(result);
        return ok;
    }
};

class RecvChunkAbortCommand final : public ChunkCommandHelper {
public:
    RecvChunkAbortCommand() : ChunkCommandHelper("_recvChunkAbort") {}

    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        migrateStatus().abort();
        migrateStatus().reportStatus(result);
        return true;
    }
};

RecvChunkStatusCommand recvChunkStatusCommand;
RecvChunkCommitCommand recvChunkCommitCommand;
RecvChunkAbortCommand recvChunkAbortCommand;

}  // namespace
}  // namespace telvo
