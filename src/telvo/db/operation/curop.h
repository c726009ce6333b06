// CurOp: the record of what one thread is doing now: which operation (wire
// operation code, namespace, query, command), since when, how long it may run
// ("maxTimeMS"), its message and progress, whether someone asked to kill it,
// how often it yielded and how long it spent on locks. Each Client has a
// stack of them: the bottom record lives as long as the client and is reused
// for every request; code that runs a nested operation pushes a record that
// wraps the current one and pops it by destroying it. Operation numbers come
// from one process-wide atomic counter.
//
// Ownership: the client owns its records; a record does not own its client,
// its parent or its command.
//
// Thread-safety: the owning thread changes its records. Other threads read
// them while they hold Client::clientsMutex (the current-operation listing,
// kill-op): a record's destructor pops the stack under that mutex, so a
// record seen through the registry stays alive while the mutex is held. The
// fields such readers see are atomics, fixed buffers that always keep their
// terminating NUL, or guarded by the record's spin lock (query and its
// namespace, remote address, progress meter); the kill flag is written by kill-op threads with
// full fences.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"
#include "telvo/db/operation/bounded_text.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lockstat.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/concurrency/spin_lock.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/progress_meter.h"

namespace telvo {

class BSONObjBuilder;
class Command;

// Test switches of the time limit: with the first on, an operation that has
// a limit expires at its first check; with the second, none ever does.
extern FailPoint maxTimeAlwaysTimeOut;
extern FailPoint maxTimeNeverTimeOut;

// Where every finished operation reports its time (CurOp::recordGlobalTime):
// the usage statistics per namespace. The statistics area registers its
// recorder once at start-up, from a static object; without one nothing is
// recorded. Called on the operation's thread while it still holds its lock:
// op is the wire operation code, lockType 1 for a write lock and -1 for a
// read lock, micros the time taken, command whether it was a command.
using FinishedOperationRecorder = void (*)(StringData ns, int op, int lockType, long long micros, bool command);

// Installs recorder (null: none) and returns the one it replaces.
FinishedOperationRecorder setFinishedOperationRecorder(FinishedOperationRecorder recorder);

// Whether the recorder is given the namespace from the copy the operation's
// own thread keeps beside the shared text (on unless turned off); tests
// turn it off to hold that copy against the shared text. Safe from any
// thread.
void setRecordedNamespaceFromOwnCopy(bool enabled);

class CurOp {
public:
    static constexpr std::size_t kNamespaceCapacity = 129;  // 127 characters and the NUL
    static constexpr int kQueryBufferSize = 512;
    static constexpr std::size_t kMessageCapacity = 256;  // 254 characters and the NUL

    // A record of client wrapping parent; a record with a parent becomes the
    // client's current operation.
    explicit CurOp(Client* client, CurOp* wrapped = nullptr);
    // A record of client wrapping parent that has already started a new
    // operation from remote with wire operation code op: what the
    // two-argument constructor and resetWithRemote leave, made with one
    // reset and one operation number.
    CurOp(Client* client, CurOp* wrapped, const HostAndPort& remote, int op);
    // The same record with its namespace (as setNS stores it) and, when
    // query is not null, its query document on ns (as setQuery stores it)
    // in place before it is published: no listing can read them yet, so
    // they are stored without the record's lock. A write batch makes one
    // for every statement.
    CurOp(Client* client, CurOp* wrapped, const HostAndPort& remote, int op, StringData ns, const BSONObj* query);
    // Pops the record: its parent becomes the client's current operation.
    ~CurOp();

    CurOp(const CurOp&) = delete;
    CurOp& operator=(const CurOp&) = delete;

    // Starts a new operation: active, a new operation number, empty
    // namespace and query, fresh statistics.
    void reset();
    void resetWithRemote(const HostAndPort& remote, int op);
    // Inactive, end time stamped.
    void done();

    // The operation entered a context on ns in a database of that profiling
    // level (0 when the context has no database): the clock starts, the
    // record takes the namespace and keeps the highest profiling level.
    void enter(StringData ns, int databaseProfilingLevel);
    void leave(Client::Context* context) {
        (void)context;
    }
    // Reports micros to the registered FinishedOperationRecorder; the thread must
    // still hold the lock it worked under (failed assertion
    // "ls.threadState()").
    void recordGlobalTime(long long micros) const;

    // Timing, in microseconds since 1970 on the clock curTimeMicros64
    // reads; every reading starts the clock first when needed.
    void ensureStarted();
    unsigned long long startTime();
    unsigned long long elapsedMicros();
    long long elapsedMillis();
    int elapsedSeconds();
    // end - start; message assertion 12601 "CurOp not marked done yet" while
    // active.
    unsigned long long totalTimeMicros();
    long long totalTimeMillis();

    // The time limit, 0 for none. A limit set before the operation started
    // is armed when it starts.
    void setMaxTimeMicros(std::uint64_t maxTimeMicros);
    // 0 without a limit; 1, never 0, once the limit has passed.
    std::uint64_t remainingMaxTimeMicros() const;
    // Inline, since every kill check asks: without a limit, and with both
    // test switches off, the answer takes no call.
    bool maxTimeHasExpired() {
        if (maxTimeNeverTimeOut.shouldFail())
            return false;
        if (_maxTimeMicros > 0 && maxTimeAlwaysTimeOut.shouldFail())
            return true;
        return _maxTimeTracker.isEnabled() && _maxTimeTracker.checkTimeLimit();
    }

    // At most 127 characters are kept.
    void setNS(StringData ns);
    std::string getNS() const {
        return _ns.toString();
    }

    // Records the query (or command) document of the operation on ns, and ns
    // as the operation's namespace: listings show the document as its own
    // namespace allows (documentForNamespace), whatever namespace a context
    // names later. A document of at most 512 bytes is kept whole; a larger
    // one is reported as {"$msg": "query not recording (too large)"}.
    void setQuery(StringData ns, const BSONObj& query);
    // An owned copy of the recorded query (empty when none).
    BSONObj query() const;
    void appendQuery(BSONObjBuilder& b, StringData name) const;

    // Stores the message (at most 254 characters). With a total, starts the
    // progress meter (failed assertion "! _progressMeter.isActive()" while
    // one runs); without one, stops it. Returns the meter the caller reports
    // its hits to.
    ProgressMeter& setMessage(const char* message,
                              const std::string& name = "Progress",
                              unsigned long long progressMeterTotal = 0,
                              int secondsBetween = 3);
    std::string getMessage() const {
        return _message.toString();
    }
    ProgressMeter& getProgressMeter() {
        return _progressMeter;
    }

    int getOp() const {
        return _op.load(std::memory_order_relaxed);
    }
    void setOp(int op) {
        _op.store(op, std::memory_order_relaxed);
    }
    Command* getCommand() const {
        return _command;
    }
    void setCommand(Command* command) {
        _command = command;
    }
    bool isCommand() const {
        return _isCommand.load(std::memory_order_relaxed);
    }
    void markCommand() {
        _isCommand.store(true, std::memory_order_relaxed);
    }
    // Left out of the current-operation listing unless it asks for all.
    bool isHidden() const {
        return _hidden.load(std::memory_order_relaxed);
    }
    void setHidden() {
        _hidden.store(true, std::memory_order_relaxed);
    }
    long long getExpectedLatencyMs() const {
        return _expectedLatencyMs;
    }
    void setExpectedLatencyMs(long long latencyMs) {
        _expectedLatencyMs = latencyMs;
    }
    int numYields() const {
        return _numYields.load(std::memory_order_relaxed);
    }
    void yielded() {
        _numYields.fetch_add(1, std::memory_order_relaxed);
    }
    int getProfileLevel() const {
        return _dbprofile;
    }
    void raiseProfileLevel(int level) {
        if (level > _dbprofile)
            _dbprofile = level;
    }
    unsigned opNum() const {
        return _opNum.load(std::memory_order_relaxed);
    }
    CurOp* parent() const {
        return _wrapped;
    }
    Client* getClient() const {
        return _client;
    }
    bool active() const {
        return _active.load(std::memory_order_relaxed);
    }
    // Shown in the current-operation listing: active and not hidden.
    bool displayInCurop() const {
        return active() && !isHidden();
    }
    HostAndPort getRemote() const;
    OpDebug& debug() {
        return _debug;
    }
    // The statistics' plan summary and their reset, which the owning
    // thread makes under the record's lock: listings on other threads read
    // the summary.
    void setPlanSummary(const std::string& summary);
    void resetDebug();
    LockStat& lockStat() {
        return _lockStat;
    }

    // Marks the operation killed; the flag, when given, is set once the
    // kill is carried out (the kill-op mutex must be held to give one).
    void kill(bool* pNotifyFlag = nullptr);
    // Sets every waiting flag and forgets them; under the kill-op mutex.
    void setKillWaiterFlags();
    bool killPending() const {
        return _killPending.load(std::memory_order_relaxed) != 0;
    }
    bool killPendingStrict() const {
        return _killPending.load(std::memory_order_seq_cst) != 0;
    }

    // The current-operation report. Its "query" (or "insert") is the
    // recorded query as listings may show it (documentForNamespace): the
    // documents of credential namespaces and the secrets of commands are
    // never shown.
    BSONObj info();
    // The fields a search for an operation matches against: "active", "op",
    // "ns", "insert" or "query" (shown as in info), "killPending".
    BSONObj description();

private:
    // The time limit of one operation: a precise target on the clock
    // curTimeMicros64 reads and an approximate one on the coarse clock, which
    // is compared first so that most checks read no system clock.
    class MaxTimeTracker {
    public:
        void reset() {
            _enabled = false;
            _targetEpochMicros = 0;
            _approxTargetServerMillis = 0;
        }
        void setTimeLimit(std::uint64_t startEpochMicros, std::uint64_t durationMicros);
        bool checkTimeLimit();
        std::uint64_t getRemainingMicros() const;
        bool isEnabled() const {
            return _enabled;
        }

    private:
        bool _enabled = false;
        bool _onListenerClock = false;
        std::uint64_t _targetEpochMicros = 0;
        long long _approxTargetServerMillis = 0;
    };

    // The part of the reset every new operation shares: the values each of
    // these fields starts with in a new record, which construction leaves
    // as they are. notifyKillWaiters confirms the kills of the calling
    // thread's current operation and wakes the blocking kills.
    void resetForNewOperation(bool notifyKillWaiters);
    // The construction every record shares: the start values the members
    // do not take by themselves, then the record becomes the client's
    // current operation when it wraps one, and takes its number.
    void publish();
    // What setNS and setQuery store, the latter under the record's lock once
    // the record is published.
    void storeNS(StringData ns);
    void storeQuery(StringData ns, const BSONObj& query);
    void appendQueryLocked(BSONObjBuilder& b, StringData name) const;
    void appendListedQuery(BSONObjBuilder& b, StringData name) const;
    unsigned long long elapsedMicrosSince(unsigned long long start) const;

    Client* _client;
    CurOp* const _wrapped;
    Command* _command = nullptr;
    std::atomic<unsigned long long> _start{0};  // 0: not started
    unsigned long long _end = 0;
    std::atomic<bool> _active{false};
    std::atomic<bool> _hidden{false};
    std::atomic<int> _op{0};
    std::atomic<bool> _isCommand{false};
    int _dbprofile = 0;
    std::atomic<unsigned> _opNum{0};
    BoundedText _ns{kNamespaceCapacity};
    // The same text for the record's own thread, which alone writes and
    // reads it: what the recorder is given at every context's end, without
    // a load per byte.
    char _ownNs[kNamespaceCapacity];
    std::size_t _ownNsLength = 0;
    HostAndPort _remote;  // guarded by _lock
    // The first 4 bytes are the stored document's size: 0 none, 1 too large.
    // Only they are cleared for a new operation: the bytes after them, and
    // the namespace below, are read only once a document has been stored.
    // A record is made for every statement of a write batch.
    alignas(4) char _queryBuf[kQueryBufferSize];  // guarded by _lock
    char _queryNs[kNamespaceCapacity];  // the stored document's namespace; guarded by _lock
    mutable SpinLock _lock;
    OpDebug _debug;
    BoundedText _message{kMessageCapacity};
    ProgressMeter _progressMeter;       // guarded by _lock where others read it
    unsigned long long _progressTotal = 0;  // the total the meter was started with
    std::atomic<unsigned> _killPending{0};
    std::atomic<int> _numYields{0};
    LockStat _lockStat;
    std::vector<bool*> _notifyList;  // under the kill-op mutex
    long long _expectedLatencyMs = 0;
    std::uint64_t _maxTimeMicros = 0;
    MaxTimeTracker _maxTimeTracker;
};

}  // namespace telvo
