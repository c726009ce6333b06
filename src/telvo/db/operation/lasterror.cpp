/*
 * Keeps the outcome of each thread's latest write or failure and turns it into the fields of a
 * reply. The record lives in a slot owned by the thread, and LastErrorHolder only reaches into
 * that slot. Failures arrive through setLastError, writes through the record methods, and each of
 * these starts from reset. Between them startRequest counts the requests that have passed, while
 * the disabled flag hides a record without erasing it.
 */
#include "telvo/db/operation/lasterror.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/net/message.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/assertion_reporting.h"
#include "telvo/foundation/thread_owned_slot.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {

namespace {

struct LastErrorSlotTag {};
using LastErrorSlot = ThreadOwnedSlot<LastError, LastErrorSlotTag>;

// Every failure the assertion routines raise is recorded here.
const bool assertionErrorRecorderRegistered = (setAssertionErrorRecorder(&setLastError), true);

}  // namespace

const LastError LastError::noError;

LastErrorHolder lastError;

// Leaves writebackId and writebackSince alone, so a writeback outlives the results recorded after
// it. Clearing disabled makes a hidden record visible again.
void LastError::reset(bool isValid) {
    code = 0;
    msg.clear();
    updatedExisting = NotUpdate;
    nObjects = 0;
    nPrev = 1;
    valid = isValid;
    disabled = false;
    upsertedId = BSONObj();
}

// The message must not point into msg, which reset clears before the text is copied.
void LastError::raiseError(int errorCode, const char* message) {
    reset(true);
    code = errorCode;
    msg = message ? message : "";
}

// The upserted field is kept as an owned copy, so it does not depend on the caller's buffer.
void LastError::recordUpdate(bool isUpdatedExisting, long long nChanged, const BSONObj& upserted) {
    reset(true);
    nObjects = nChanged;
    updatedExisting = isUpdatedExisting ? True : False;
    // An update that inserted nothing gives the empty document, which has
    // no field to look for.
    if (upserted.hasValidSize() && !upserted.isEmpty() && upserted.hasFieldNamed("upserted"))
        upsertedId = upserted.getOwned();
}

void LastError::recordDelete(long long nDeleted) {
    reset(true);
    nObjects = nDeleted;
}

void LastError::writeback(const OID& id) {
    reset(true);
    writebackId = id;
    writebackSince = 0;
}

// A default OID means that no writeback was recorded, and nothing is added.
void LastError::appendSelfStatus(BSONObjBuilder& b) const {
    if (writebackId == OID())
        return;
    b.append("writeback", writebackId);
    b.append("writebackSince", writebackSince);
    b.append("instanceIdent", prettyHostName());
}

// Returns true only when there is an error text. After a delete of 3 documents, with blankErr set
// and no writeback, the result is err null and n 3, and the answer is false.
bool LastError::appendSelf(BSONObjBuilder& b, bool blankErr) const {
    appendSelfStatus(b);

    if (!valid) {
        if (blankErr)
            b.appendNull("err");
        b.append("n", 0);
        return false;
    }

    if (!msg.empty())
        b.append("err", msg);
    else if (blankErr)
        b.appendNull("err");

    if (code)
        b.append("code", code);
    if (updatedExisting != NotUpdate)
        b.append("updatedExisting", updatedExisting == True);
    if (!upsertedId.isEmpty())
        b.append(upsertedId.getField("upserted"));
    b.appendFittingNumber("n", nObjects);

    return !msg.empty();
}

LastError* LastErrorHolder::getAllowDisabled(bool create) {
    LastError* le = LastErrorSlot::get();
    if (!le && create) {
        LastErrorSlot::reset(std::make_unique<LastError>());
        le = LastErrorSlot::get();
    }
    return le;
}

// A disabled record gives null even when create is set, so callers must test the result.
LastError* LastErrorHolder::get(bool create) {
    LastError* le = getAllowDisabled(create);
    if (le && le->disabled)
        return nullptr;
    return le;
}

// Fails the verify for a disabled record as well as for a thread that has none.
LastError* LastErrorHolder::getSafe() {
    LastError* le = get(false);
    if (!le) {
        error() << " no LastError!";
        verify(le);
    }
    return le;
}

void LastErrorHolder::initThread() {
    if (!LastErrorSlot::get())
        LastErrorSlot::reset(std::make_unique<LastError>());
}

void LastErrorHolder::reset(LastError* le) {
    // Takes ownership of le and gives up the record held before.
    LastErrorSlot::reset(std::unique_ptr<LastError>(le));
}

LastError* LastErrorHolder::release() {
    // The caller owns the returned record, and the thread is left without one.
    return LastErrorSlot::release().release();
}

LastError* LastErrorHolder::startRequest(int operation, LastError* le) {
    verify(le);
    // Returns before the counters move, so killing cursors does not make the last result look
    // older.
    if (operation == dbKillCursors) {
        le->disabled = true;
        return le;
    }
    le->nPrev++;
    le->writebackSince++;
    le->disabled = false;
    return le;
}

LastError* LastErrorHolder::disableForCommand() {
    LastError* le = getAllowDisabled();
    uassert(13649, "no operation yet", le);
    // Takes back what startRequest added. A write sets nPrev to 1, the next request raises it to
    // 2, and a command that disables itself sees 1 again.
    le->nPrev--;
    le->writebackSince--;
    le->disabled = true;
    return le;
}

void setLastError(int code, const char* msg) {
    // Does not create a record: a failure on a thread without one, or with a disabled one, is
    // dropped here.
    LastError* le = lastError.getAllowDisabled();
    if (!le || le->disabled)
        return;
    le->raiseError(code, msg);
}

}  // namespace telvo
