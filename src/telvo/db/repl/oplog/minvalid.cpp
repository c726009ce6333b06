/*
 * Reads and writes the single minValid document and reads both ends of the oplog. The setters
 * build a $set or $unset update and pass it to one writer, so the time and the initial sync flag
 * change independently of each other. The two ReplSetImpl methods connect this to the member's
 * state: one loads the newest entry's time and hash into it, the other records how far a member
 * that is too stale must catch up before it asks for RECOVERING.
 */
#include "telvo/db/repl/oplog/minvalid.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {


// The minValid document; empty when there is none.
BSONObj readMinValidDocument() {
    Client::ReadContext ctx(kMinValidNS);
    BSONObj doc;
    if (!Helpers::getFirstDocument(kMinValidNS, doc))
        return BSONObj();
    // The copy is made while the read context is still open, so the result does not depend on the
    // lock once this returns.
    return doc.getOwned();
}

// In spite of the helper's name, the updates passed here are modifiers, so a field they do not
// name keeps its value.
void updateMinValidDocument(const BSONObj& update) {
    Lock::DBWrite lk(kMinValidNS);
    Helpers::replaceSingleton(kMinValidNS, update);
}

// The 8 bytes of the time as a Timestamp value: seconds high, increment low.
unsigned long long timestampValue(const OpTime& t) {
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
    // Seconds 7 and increment 3 give 7 * 4294967296 + 3 = 30064771075.
    return (static_cast<unsigned long long>(t.getSecs()) << 32) | t.getInc();
}

// {op: {doingInitialSync: true}}.
BSONObj initialSyncFlagUpdate(const char* op) {
    BSONObjBuilder update;
    BSONObjBuilder flag(update.subobjStart(op));
    flag.append("doingInitialSync", true);
    flag.done();
    return update.obj();
}

}  // namespace

OpTime getMinValid() {
    // The temporary document lives until the end of the full expression, so the element is still
    // valid while opTimeOf reads it.
    return opTimeOf(readMinValidDocument().getField("ts"));
}

void setMinValid(const BSONObj& oplogEntry) {
    BSONObjBuilder update;
    BSONObjBuilder set(update.subobjStart("$set"));
    // The stored time is not compared with the new one, so minValid can move back as well as
    // forward. An entry without a usable "ts" stores the zero time.
    set.appendTimestamp("ts", timestampValue(opTimeOf(oplogEntry.getField("ts"))));
    set.done();
    updateMinValidDocument(update.obj());
}

bool getInitialSyncFlag() {
    return readMinValidDocument().getField("doingInitialSync").trueValue();
}

void setInitialSyncFlag() {
    updateMinValidDocument(initialSyncFlagUpdate("$set"));
}

void clearInitialSyncFlag() {
    updateMinValidDocument(initialSyncFlagUpdate("$unset"));
}

OpTime getEarliestOpTimeWritten() {
    Client::ReadContext ctx(kRsOplogNs);
    BSONObj first;
    uassert(17347, "Problem reading earliest entry from oplog", Helpers::getFirstDocument(kRsOplogNs, first));
    return opTimeOf(first.getField("ts"));
}

// With an empty oplog it returns early and the position held in memory stays as it was.
void ReplSetImpl::loadLastOpTimeWritten(bool quiet) {
    Client::ReadContext ctx(kRsOplogNs);
    BSONObj last;
    if (!Helpers::getLastDocument(kRsOplogNs, last))
        return;
    const OpTime newest = opTimeOf(last.getField("ts"));
    const BSONElement h = last.getField("h");
    // A hash that is not a number counts as 0. The position is set before the check below, so a
    // caller that catches 13290 finds the bad entry's zero time already in place.
    setLastOpWrittenValue(newest, h.isNumber() ? h.numberLong() : 0);
    if (!quiet)
        uassert(13290, "bad replSet oplog entry?", newest.getSecs() != 0);
}

void ReplSetImpl::goStale(const Member* source, const BSONObj& oldestEntry) {
    log() << RamLog::get("rs") << "replSet error RS102 too stale to catch up, at least from " << source->fullName();
    log() << RamLog::get("rs") << "replSet our last optime : " << lastOpTimeWrittenValue().toStringWithTime();
    log() << RamLog::get("rs") << "replSet oldest at " << source->fullName() << " : "
          << opTimeOf(oldestEntry.getField("ts")).toStringWithTime();
    log() << RamLog::get("rs") << "replSet See the documentation on resyncing a member that is too stale to catch up";
    // Written before the state change is requested, so the member enters RECOVERING with its new
    // target stored. With a last optime of (100, 1) and a source whose oldest entry is (500, 2),
    // minValid becomes (500, 2).
    setMinValid(oldestEntry);
    sethbmsg("error RS102 too stale to catch up");
    // The fetcher goes on without waiting: it pauses and chooses a new
    // source, and the state manager takes the change in turn.
    driver().requestState(MemberState::kRecovering);
}

}  // namespace telvo
