#include "telvo/db/operation/curop.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/util/net/message.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/net/listen.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(maxTimeAlwaysTimeOut);
TELVO_FAIL_POINT_DEFINE(maxTimeNeverTimeOut);

namespace {

// The process-wide operation numbers; the first operation is number 1.
std::atomic<unsigned> nextOpNum{0};

// Built before the entry point and never destroyed: records of threads
// that end while the process exits still report it.
const BSONObj& tooBigQuery() {
    static const BSONObj* const doc = [] {
        BSONObjBuilder b;
        b.append("$msg", "query not recording (too large)");
        return new BSONObj(b.obj());
    }();
    return *doc;
}
const BSONObj& tooBigQueryAtStart = tooBigQuery();

// Size words of the query buffer that mark no document and one too large.
constexpr std::int32_t kNoQuery = 0;
constexpr std::int32_t kQueryTooLarge = 1;

std::int32_t storedQuerySize(const char* buffer) {
    std::int32_t size;
    std::memcpy(&size, buffer, sizeof(size));
    return size;
}

// What CurOp::storeNS stores of a name other than the one the record's own
// copy holds (ownNs, ownNsLength): the copy and the shared text take the
// bytes before the first NUL among ns's first length. Kept out of storeNS,
// so that its test, which a context naming the record's namespace again
// passes, costs no call. A record not yet published (kUnshared) has no
// reader of its shared text, which then takes the bytes in one copy.
template <bool kUnshared>
[[gnu::noinline]] void storeOtherNamespace(StringData ns, std::size_t length, char* ownNs,
                                           std::size_t* ownNsLength, BoundedText* shared) {
    if (length != 0) {
        if (const void* nul = std::memchr(ns.rawData(), '\0', length)) {
            length = static_cast<std::size_t>(static_cast<const char*>(nul) - ns.rawData());
            if (length == *ownNsLength && std::memcmp(ownNs, ns.rawData(), length) == 0)
                return;
        }
        std::memcpy(ownNs, ns.rawData(), length);
    }
    *ownNsLength = length;
    if constexpr (kUnshared)
        shared->assignUnsharedWithoutNul(ownNs, length);
    else
        shared->assignWithoutNul(ownNs, length);
}

// The coarse millisecond clock time limits are first compared against: the
// listener's, when one counts time; in a program without a listener (this
// tool) that clock stands still at 0, which would let no time limit expire,
// so the monotonic clock serves instead.
long long coarseClockMillis(bool onListenerClock) {
    if (onListenerClock)
        return Listener::getElapsedTimeMillis();
    return monotonicMillis();
}

}  // namespace

// ---- the time limit ----

void CurOp::MaxTimeTracker::setTimeLimit(std::uint64_t startEpochMicros, std::uint64_t durationMicros) {
    _enabled = true;
    _onListenerClock = Listener::getElapsedTimeMillis() != 0;
    _targetEpochMicros = startEpochMicros + durationMicros;
    const std::uint64_t now = curTimeMicros64();
    const long long coarseNow = coarseClockMillis(_onListenerClock);
    _approxTargetServerMillis =
        now < _targetEpochMicros ? coarseNow + static_cast<long long>((_targetEpochMicros - now) / 1000)
                                 : coarseNow;
}

bool CurOp::MaxTimeTracker::checkTimeLimit() {
    if (!_enabled)
        return false;
    const long long coarseNow = coarseClockMillis(_onListenerClock);
    if (coarseNow < _approxTargetServerMillis)
        return false;
    const std::uint64_t now = curTimeMicros64();
    if (now >= _targetEpochMicros)
        return true;
    _approxTargetServerMillis = coarseNow + static_cast<long long>((_targetEpochMicros - now) / 1000);
    return false;
}

std::uint64_t CurOp::MaxTimeTracker::getRemainingMicros() const {
    if (!_enabled)
        return 0;
    const std::uint64_t now = curTimeMicros64();
    return now < _targetEpochMicros ? _targetEpochMicros - now : 1;
}

// ---- lifecycle ----

CurOp::CurOp(Client* client, CurOp* wrapped)
    : _client(client), _wrapped(wrapped) {
    std::memset(_queryBuf, 0, sizeof(std::int32_t));
    publish();
}

CurOp::CurOp(Client* client, CurOp* wrapped, const HostAndPort& remote, int op)
    : _client(client), _wrapped(wrapped), _op(op), _remote(remote) {
    // The remote and the operation code are in place before the record is
    // published; only its activity follows, as after resetWithRemote.
    std::memset(_queryBuf, 0, sizeof(std::int32_t));
    publish();
    _active.store(true, std::memory_order_relaxed);
}

CurOp::CurOp(Client* client, CurOp* wrapped, const HostAndPort& remote, int op, StringData ns, const BSONObj* query)
    : _client(client), _wrapped(wrapped), _op(op), _remote(remote) {
    // storeNS into a new record, whose own copy is empty: no name passes its
    // test. The record is published below, after its namespace is stored.
    storeOtherNamespace<true>(ns, std::min(ns.size(), kNamespaceCapacity - 2), _ownNs, &_ownNsLength, &_ns);
    if (query)
        storeQuery(ns, *query);
    else
        std::memset(_queryBuf, 0, sizeof(std::int32_t));
    publish();
    _active.store(true, std::memory_order_relaxed);
}

void CurOp::publish() {
    // Before the record is published as the client's current operation,
    // where listings read it; the query's size word is the constructor's.
    _progressMeter.finished();
    _maxTimeTracker.reset();
    if (_wrapped)
        _client->_curOp.store(this, std::memory_order_release);
    // Every field resetForNewOperation sets already holds that value: the
    // members start so. Only the kill flag is cleared again, as a reset
    // would, since a kill may have marked the record once it was published.
    _killPending.store(0, std::memory_order_seq_cst);
    // A record that has just become its own thread's current operation has
    // nobody to confirm: kill waiters wait on records that already carry a
    // number, and the wrapped record is not ending.
    if (!(_wrapped && currentClient() == _client))
        killCurrentOp.notifyAllWaiters();
    _opNum.store(nextOpNum.fetch_add(1) + 1, std::memory_order_relaxed);
}

CurOp::~CurOp() {
    if (_wrapped) {
        // A blocking kill marks records under clientsMutex: confirming and
        // popping under it too means a kill either marked this record before
        // the confirmation or finds it gone, never marks it after.
        mutex::Guard lk(Client::clientsMutex);
        killCurrentOp.notifyAllWaiters();
        _client->_curOp.store(_wrapped, std::memory_order_release);
    } else {
        killCurrentOp.notifyAllWaiters();
    }
    _client = nullptr;
}

void CurOp::resetForNewOperation(bool notifyKillWaiters) {
    _hidden.store(false, std::memory_order_relaxed);
    _isCommand.store(false, std::memory_order_relaxed);
    _dbprofile = 0;
    _end = 0;
    _maxTimeMicros = 0;
    _maxTimeTracker.reset();
    // The empty text is its NUL alone: stored without a search for its end.
    _message.assignWithoutNul("", 0);
    // Only this thread starts and stops the meter, so it reads the meter's
    // state without the lock; a meter already stopped is left as it is.
    if (_progressMeter.isActive()) {
        std::lock_guard<SpinLock> lk(_lock);
        _progressMeter.finished();
    }
    _killPending.store(0, std::memory_order_seq_cst);
    if (notifyKillWaiters)
        killCurrentOp.notifyAllWaiters();
    _numYields.store(0, std::memory_order_relaxed);
    _expectedLatencyMs = 0;
    _lockStat.reset();
}

void CurOp::setPlanSummary(const std::string& summary) {
    std::lock_guard<SpinLock> lk(_lock);
    _debug.planSummary = summary;
}

void CurOp::resetDebug() {
    std::lock_guard<SpinLock> lk(_lock);
    _debug.reset();
}

void CurOp::reset() {
    resetForNewOperation(true);
    _start.store(0, std::memory_order_relaxed);
    _opNum.store(nextOpNum.fetch_add(1) + 1, std::memory_order_relaxed);
    _ns.assignWithoutNul("", 0);
    _ownNsLength = 0;
    {
        // The statistics and the query, which listings read under the
        // record's lock, are cleared in one hold of it: the applier resets
        // its record for every entry.
        std::lock_guard<SpinLock> lk(_lock);
        _debug.reset();
        std::memset(_queryBuf, 0, sizeof(std::int32_t));
    }
    _active.store(true, std::memory_order_relaxed);
}

void CurOp::resetWithRemote(const HostAndPort& remote, int op) {
    reset();
    {
        std::lock_guard<SpinLock> lk(_lock);
        if (_remote != remote)
            _remote = remote;
    }
    setOp(op);
}

void CurOp::done() {
    _active.store(false, std::memory_order_relaxed);
    _end = curTimeMicros64();
}

void CurOp::enter(StringData ns, int databaseProfilingLevel) {
    ensureStarted();
    setNS(ns);
    raiseProfileLevel(databaseProfilingLevel);
}

namespace {

constinit RegisteredHook<FinishedOperationRecorder> finishedOperationRecorder;

constinit std::atomic<bool> recordedNamespaceFromOwnCopy{true};

}  // namespace

FinishedOperationRecorder setFinishedOperationRecorder(FinishedOperationRecorder recorder) {
    return finishedOperationRecorder.set(recorder);
}

void setRecordedNamespaceFromOwnCopy(bool enabled) {
    recordedNamespaceFromOwnCopy.store(enabled, std::memory_order_relaxed);
}

void CurOp::recordGlobalTime(long long micros) const {
    if (!_client)
        return;
    const LockState& ls = _client->lockState();
    verify(ls.threadState());
    if (const FinishedOperationRecorder recorder = finishedOperationRecorder.get()) {
        const int lockType = ls.hasAnyWriteLock() ? 1 : -1;
        if (recordedNamespaceFromOwnCopy.load(std::memory_order_relaxed)) {
            recorder(StringData(_ownNs, _ownNsLength), getOp(), lockType, micros, isCommand());
            return;
        }
        char ns[kNamespaceCapacity];
        const std::size_t nsLength = _ns.copyTo(ns, sizeof(ns));
        recorder(StringData(ns, nsLength), getOp(), lockType, micros, isCommand());
    }
}

// ---- timing ----

void CurOp::ensureStarted() {
    if (_start.load(std::memory_order_relaxed) != 0)
        return;
    const unsigned long long now = curTimeMicros64();
    _start.store(now, std::memory_order_relaxed);
    if (_maxTimeMicros != 0)
        _maxTimeTracker.setTimeLimit(now, _maxTimeMicros);
}

unsigned long long CurOp::startTime() {
    ensureStarted();
    return _start.load(std::memory_order_relaxed);
}

unsigned long long CurOp::elapsedMicrosSince(unsigned long long start) const {
    const unsigned long long now = curTimeMicros64();
    return now > start ? now - start : 0;
}

unsigned long long CurOp::elapsedMicros() {
    return elapsedMicrosSince(startTime());
}

long long CurOp::elapsedMillis() {
    return static_cast<long long>(elapsedMicros() / 1000);
}

int CurOp::elapsedSeconds() {
    return static_cast<int>(elapsedMillis()) / 1000;
}

unsigned long long CurOp::totalTimeMicros() {
    massert(12601, "CurOp not marked done yet", !active());
    const unsigned long long start = startTime();
    return _end > start ? _end - start : 0;
}

long long CurOp::totalTimeMillis() {
    return static_cast<long long>(totalTimeMicros() / 1000);
}

// ---- the time limit ----

void CurOp::setMaxTimeMicros(std::uint64_t maxTimeMicros) {
    _maxTimeMicros = maxTimeMicros;
    const unsigned long long start = _start.load(std::memory_order_relaxed);
    if (maxTimeMicros != 0 && start != 0)
        _maxTimeTracker.setTimeLimit(start, maxTimeMicros);
}

std::uint64_t CurOp::remainingMaxTimeMicros() const {
    return _maxTimeTracker.getRemainingMicros();
}

// ---- content ----

void CurOp::setNS(StringData ns) {
    storeNS(ns);
}

void CurOp::storeNS(StringData ns) {
    // What the shared text keeps: the bytes before the first NUL, at most
    // its capacity less two. Every context's opening comes here, most often
    // with the name the record holds already (a write's statement names its
    // namespace before its context opens): the shared text, which always
    // holds what the own copy does, is then left as it is rather than
    // stored again byte by byte.
    // The own copy holds no NUL, so a name whose first bytes equal it has
    // none among them either and is found the same before its NUL is
    // searched for.
    const std::size_t length = std::min(ns.size(), kNamespaceCapacity - 2);
    if (length != 0 && length == _ownNsLength && std::memcmp(_ownNs, ns.rawData(), length) == 0)
        return;
    storeOtherNamespace<false>(ns, length, _ownNs, &_ownNsLength, &_ns);
}

void CurOp::setQuery(StringData ns, const BSONObj& query) {
    storeNS(ns);
    std::lock_guard<SpinLock> lk(_lock);
    storeQuery(ns, query);
}

void CurOp::storeQuery(StringData ns, const BSONObj& query) {
    const std::size_t nsLength = std::min(ns.size(), kNamespaceCapacity - 1);
    std::memcpy(_queryNs, ns.rawData(), nsLength);
    _queryNs[nsLength] = '\0';
    const int size = query.objsize();
    if (size <= kQueryBufferSize) {
        std::memcpy(_queryBuf, query.bytes(), size);
    } else {
        std::memcpy(_queryBuf, &kQueryTooLarge, sizeof(kQueryTooLarge));
    }
}

BSONObj CurOp::query() const {
    std::lock_guard<SpinLock> lk(_lock);
    const std::int32_t size = storedQuerySize(_queryBuf);
    if (size == kNoQuery)
        return BSONObj();
    if (size == kQueryTooLarge)
        return tooBigQuery();
    return BSONObj(_queryBuf).copy();
}

void CurOp::appendQueryLocked(BSONObjBuilder& b, StringData name) const {
    const std::int32_t size = storedQuerySize(_queryBuf);
    if (size == kNoQuery)
        b.append(name, BSONObj());
    else if (size == kQueryTooLarge)
        b.append(name, tooBigQuery());
    else
        b.append(name, BSONObj(_queryBuf));
}

void CurOp::appendQuery(BSONObjBuilder& b, StringData name) const {
    std::lock_guard<SpinLock> lk(_lock);
    appendQueryLocked(b, name);
}

void CurOp::appendListedQuery(BSONObjBuilder& b, StringData name) const {
    BSONObj recorded;
    std::string ns;
    {
        std::lock_guard<SpinLock> lk(_lock);
        const std::int32_t size = storedQuerySize(_queryBuf);
        if (size == kNoQuery || size == kQueryTooLarge) {
            appendQueryLocked(b, name);
            return;
        }
        recorded = BSONObj(_queryBuf).copy();
        ns = _queryNs;
    }
    // Redacted by the namespace the document was recorded with, read with it
    // under the lock: the record's namespace may already belong to the next
    // operation, or to a context not yet entered.
    b.append(name, documentForNamespace(ns, recorded, isCommand()));
}

ProgressMeter& CurOp::setMessage(const char* message,
                                 const std::string& name,
                                 unsigned long long progressMeterTotal,
                                 int secondsBetween) {
    if (progressMeterTotal) {
        if (_progressMeter.isActive()) {
            std::cout << "about to assert, old _message: " << _message.toString()
                      << " new message:" << (message ? message : "") << std::endl;
            verifyFailed("! _progressMeter.isActive()", TELVO_SOURCE_FILE, __LINE__);
        }
        std::lock_guard<SpinLock> lk(_lock);
        _progressMeter.reset(progressMeterTotal, secondsBetween, 100);
        _progressMeter.setName(name);
        _progressTotal = progressMeterTotal;
    } else {
        std::lock_guard<SpinLock> lk(_lock);
        _progressMeter.finished();
    }
    _message = message;
    return _progressMeter;
}

HostAndPort CurOp::getRemote() const {
    std::lock_guard<SpinLock> lk(_lock);
    return _remote;
}

// ---- kill ----

void CurOp::kill(bool* pNotifyFlag) {
    _killPending.store(1, std::memory_order_seq_cst);
    if (pNotifyFlag)
        _notifyList.push_back(pNotifyFlag);
}

void CurOp::setKillWaiterFlags() {
    for (bool* flag : _notifyList)
        *flag = true;
    _notifyList.clear();
}

// ---- reports ----

BSONObj CurOp::info() {
    BSONObjBuilder b;
    b.append("opid", static_cast<int>(opNum()));

    // Read once: other threads report records they do not own, and must
    // not start their clocks.
    const unsigned long long start = _start.load(std::memory_order_relaxed);
    const bool isActive = active() && start != 0;
    b.append("active", isActive);
    if (isActive)
        b.append("secs_running", static_cast<int>(elapsedMicrosSince(start) / 1000) / 1000);

    const int op = getOp();
    b.append("op", opNameOrCode(op));
    b.append("ns", _ns.toString());

    appendListedQuery(b, op == dbInsert ? "insert" : "query");

    std::string planSummary;
    {
        std::lock_guard<SpinLock> lk(_lock);
        planSummary = _debug.planSummary;
    }
    if (!planSummary.empty())
        b.append("planSummary", planSummary);

    const HostAndPort remote = getRemote();
    if (!remote.empty())
        b.append("client", remote.toString(true));

    if (_client) {
        b.append("desc", _client->desc());
        if (!_client->getThreadId().empty())
            b.append("threadId", _client->getThreadId());
        if (_client->getConnectionId())
            b.appendFittingNumber("connectionId", _client->getConnectionId());
        _client->lockState().reportState(b);
    }

    const std::string message = _message.toString();
    if (!message.empty()) {
        std::lock_guard<SpinLock> lk(_lock);
        if (_progressMeter.isActive()) {
            b.append("msg", message + " " + _progressMeter.toString());
            BSONObjBuilder progress(b.subobjStart("progress"));
            progress.appendFittingNumber("done", static_cast<long long>(_progressMeter.done()));
            progress.appendFittingNumber("total", static_cast<long long>(_progressTotal));
            progress.done();
        } else {
            b.append("msg", message);
        }
    }

    if (killPending())
        b.append("killPending", true);

    b.append("numYields", numYields());
    b.append("lockStats", _lockStat.report());
    return b.obj();
}

BSONObj CurOp::description() {
    BSONObjBuilder b;
    const unsigned long long start = _start.load(std::memory_order_relaxed);
    b.append("active", active() && start != 0);
    const int op = getOp();
    b.append("op", opNameOrCode(op));
    b.append("ns", _ns.toString());
    appendListedQuery(b, op == dbInsert ? "insert" : "query");
    if (killPending())
        b.append("killPending", true);
    return b.obj();
}

}  // namespace telvo
