/*
 * Keeps the calling thread's picture of its locks up to date and turns it into log lines and
 * status documents; no lock is taken or released by the state changes here. The scoped-lock calls
 * track nesting depth, and the locked and unlocked calls record the state character and the
 * database holds, whose counts are positive for write and negative for read. isLocked,
 * getRelevantLockStat and the reports are derived from those fields. The two status functions at
 * the end gather process-wide figures instead.
 */
#include "telvo/db/operation/lockstate.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/namespace_string.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// When the process started, for the "globalLock" section's total time.
const unsigned long long processStartMillis = curTimeMillis64();

// The total is computed from the two arguments, so the three numbers agree with one another within
// a section.
void appendCounts(BSONObjBuilder& builder, StringData name, int readers, int writers) {
    BSONObjBuilder counts(builder.subobjStart(name));
    counts.append("total", readers + writers);
    counts.append("readers", readers);
    counts.append("writers", writers);
}

// The report name of a nestable database.
const char* nestableName(NestableDB db) {
    switch (db) {
        case NestableDB::local:
            return "local";
        case NestableDB::admin:
            return "admin";
        // A value without a report name gives null, and callers must handle it: dump prints the
        // number instead and reportState prints "?".
        default:
            return nullptr;
    }
}

}  // namespace

// The test uses the depth before the increment, so a nested holder raises the depth but does not
// replace the outermost one.
void LockState::enterScopedLock(Lock::ScopedLock* lock) {
    if (_recursive++ == 0) {
        fassert(16115, _scopedLk == nullptr);
        _scopedLk = lock;
    }
}

Lock::ScopedLock* LockState::leaveScopedLock() {
    // Compares the depth before the decrement: going from 2 to 1 returns null, going from 1 to 0
    // hands back the outermost holder. Calls must pair with enterScopedLock, or the depth no
    // longer matches the holders.
    if (_recursive-- != 1)
        return nullptr;
    Lock::ScopedLock* outermost = _scopedLk;
    _scopedLk = nullptr;
    return outermost;
}

void LockState::locked(char newState) {
    _threadState.store(newState, std::memory_order_relaxed);
}

void LockState::unlocked() {
    _threadState.store(0, std::memory_order_relaxed);
}

void LockState::changeLockState(char newState) {
    fassert(16169, threadState() != 0);
    _threadState.store(newState, std::memory_order_relaxed);
}

void LockState::lockedNestable(NestableDB db, int type) {
    // Zero is refused because a count of 0 means that no nestable lock is held.
    verify(type);
    _whichNestable = db;
    _nestableCount += type;
}

void LockState::unlockedNestable() {
    // The database must be cleared along with the count, since getRelevantLockStat looks at
    // _whichNestable and not at the count.
    _whichNestable = NestableDB::none;
    _nestableCount = 0;
}

void LockState::lockedOther(StringData db, int count, DatabaseRWLock* lock) {
    fassert(16170, _otherCount == 0);
    _otherName = db.toString();
    _otherCount = count;
    _otherLock = lock;
}

// Sets the count alone and relies on the name and lock object that an earlier lockedOther left
// behind, which saves copying the name again.
void LockState::lockedOther(int count) {
    fassert(16231, _otherCount == 0);
    _otherCount = count;
}

void LockState::unlockedOther() {
    _otherCount = 0;
}

bool LockState::isRW() const {
    const char state = threadState();
    return state == 'R' || state == 'W';
}

bool LockState::isW() const {
    return threadState() == 'W';
}

bool LockState::hasAnyReadLock() const {
    const char state = threadState();
    return state == 'r' || state == 'R';
}

bool LockState::hasAnyWriteLock() const {
    const char state = threadState();
    return state == 'w' || state == 'W';
}

bool LockState::isLocked(StringData ns) const {
    const StringData db = nsToDatabaseSubstring(ns);
    // The count is tested as well as the name because the name outlives the release; a match on
    // the name alone would report a lock that is gone.
    if (_otherCount != 0 && db == StringData(_otherName))
        return true;
    if (_nestableCount == 0)
        return false;
    // An ordinary database maps to none, which must not count as a match. A global lock with no
    // database hold recorded gives false here.
    const NestableDB which = nestableOf(db);
    return which != NestableDB::none && which == _whichNestable;
}

LockStat* LockState::getRelevantLockStat() {
    // The nestable lock comes first because it can be held together with an ordinary one: with
    // "test" written and "local" read inside it, the time goes to local.
    if (_whichNestable != NestableDB::none)
        return &nestableLock(_whichNestable).stats();
    if (_otherCount != 0 && _otherLock)
        return &_otherLock->stats();
    if (isRW())
        return &globalLock().stats();
    return nullptr;
}

void LockState::dump() const {
    const char state = threadState();
    auto line = log();
    line << "lock status: ";
    if (state == 0) {
        line << "unlocked";
        return;
    }
    line << state;
    if (_recursive != 0)
        line << " recursive:" << _recursive;
    line << " otherCount:" << _otherCount;
    if (_otherCount != 0)
        line << " otherdb:" << _otherName;
    if (_nestableCount != 0) {
        line << " nestableCount:" << _nestableCount << " which:";
        if (const char* name = nestableName(_whichNestable))
            line << name;
        else
            line << static_cast<int>(_whichNestable);
    }
}

void LockState::reportState(BSONObjBuilder& builder) const {
    BSONObjBuilder locks(512);
    const char state = threadState();
    // The state is a single character without a terminator, so its length is passed explicitly.
    if (state != 0)
        locks.append("^", StringData(&state, 1));
    if (_nestableCount != 0) {
        const char* name = nestableName(_whichNestable);
        locks.append(std::string("^") + (name ? name : "?"), _nestableCount > 0 ? "W" : "R");
    }
    // The count decides whether the lock is held, since the lock object pointer stays set after
    // release. A count of -1 shows as "R" and 1 as "W".
    if (_otherCount != 0 && _otherLock)
        locks.append("^" + _otherLock->name(), _otherCount > 0 ? "W" : "R");
    const BSONObj held = locks.done();
    if (!held.isEmpty())
        builder.append("locks", held);
    builder.append("waitingForLock", lockPending());
}

BSONObj LockState::reportState() const {
    BSONObjBuilder builder;
    reportState(builder);
    return builder.obj();
}

BSONObj globalLockStatusReport() {
    BSONObjBuilder builder;
    const long long elapsedMillis = static_cast<long long>(curTimeMillis64() - processStartMillis);
    // Milliseconds are scaled to microseconds, so 2500 ms gives 2500000 and the value moves in
    // steps of 1000.
    builder.append("totalTime", elapsedMillis * 1000);
    builder.append("lockTime", globalLock().stats().timeLockedMicros('W'));
    int writers = 0;
    int readers = 0;
    // Called for the two counts it fills in; the suggested yield time is ignored. Both calls here
    // take writers before readers, whereas appendCounts takes readers first. The variables are
    // reused, so the queue counts are appended before the second call.
    Client::suggestedYieldMicros(&writers, &readers, true);
    appendCounts(builder, "currentQueue", readers, writers);
    Client::countActiveClients(writers, readers);
    appendCounts(builder, "activeClients", readers, writers);
    return builder.obj();
}

BSONObj lockStatsStatusReport() {
    BSONObjBuilder builder;
    appendLockStatsReport(builder);
    return builder.obj();
}

}  // namespace telvo
