// RangeDeleterMockEnv: an in-memory environment for the range deleter's
// tests. Deletions are recorded instead of performed, the open cursors of a
// namespace are a table the test fills, and the test can hold deletions
// back (pauseAllDeletes), let them through one at a time
// (releaseOnePausedDelete) and wait until the deleter has got so far
// (waitForPausedDeleteCount, waitForCursorQueryCount).
//
// Every operation may be called from any thread; each takes only its own
// group's mutex and never calls back into the deleter. A held-back
// deleteRange blocks its thread until released. The waits of the driving
// thread give up after a limit (unittest::kBoundedWait unless given) and say whether
// the count was reached, so that a failing test ends instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/s/shard/range_deleter_env.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {

// One deleteRange the environment was asked for.
struct RecordedDelete {
    std::string ns;
    BSONObj min;
    BSONObj max;
    BSONObj shardKeyPattern;
};

// By namespace, byte-wise, then by the bounds; the key pattern plays no part.
struct RecordedDeleteLess {
    bool operator()(const RecordedDelete& a, const RecordedDelete& b) const {
        const int nsOrder = a.ns.compare(b.ns);
        if (nsOrder != 0)
            return nsOrder < 0;
        return compareRangeBounds(a.min, a.max, b.min, b.max) < 0;
    }
};

class RangeDeleterMockEnv final : public RangeDeleterEnv {
public:
    void initThread() override {}

    // Holds back while deletes are paused; a call that was held back leaves
    // the pause in force for the calls after it, so one release lets exactly
    // one call through. Always true.
    bool deleteRange(StringData ns,
                     const BSONObj& min,
                     const BSONObj& max,
                     const BSONObj& shardKeyPattern,
                     bool secondaryThrottle,
                     std::string* errMsg) override {
        (void)secondaryThrottle;
        (void)errMsg;
        {
            mutex::Guard lock(_pauseMutex);
            const bool pausedOnEntry = _deletesPaused;
            if (pausedOnEntry) {
                ++_pausedDeleteCount;
                _pausedDeleteCountChanged.notify_one();
            }
            _pauseLifted.wait(lock.underlying(), [this] { return !_deletesPaused; });
            _deletesPaused = pausedOnEntry;
        }
        mutex::Guard lock(_recordedDeletesMutex);
        _recordedDeletes.push_back(
            RecordedDelete{ns.toString(), min.getOwned(), max.getOwned(), shardKeyPattern.getOwned()});
        return true;
    }

    void getCursorIds(StringData ns, std::set<RangeDeleterCursorId>* cursorIds) override {
        {
            mutex::Guard lock(_cursorsMutex);
            const auto entry = _cursorsByNamespace.find(ns.toString());
            if (entry != _cursorsByNamespace.end())
                cursorIds->insert(entry->second.begin(), entry->second.end());
        }
        mutex::Guard lock(_statsMutex);
        ++_cursorQueryCount;
        _cursorQueryCountChanged.notify_one();
    }

    void pauseAllDeletes() {
        mutex::Guard lock(_pauseMutex);
        _deletesPaused = true;
    }

    void releaseOnePausedDelete() {
        mutex::Guard lock(_pauseMutex);
        _deletesPaused = false;
        _pauseLifted.notify_one();
    }

    // True once at least n deleteRange calls have found deletes paused.
    bool waitForPausedDeleteCount(std::uint64_t n, std::chrono::milliseconds limit = unittest::kBoundedWait) {
        mutex::Guard lock(_pauseMutex);
        return _pausedDeleteCountChanged.wait_for(lock.underlying(), limit,
                                                  [&] { return _pausedDeleteCount >= n; });
    }

    // True once at least n getCursorIds calls have completed.
    bool waitForCursorQueryCount(std::uint64_t n, std::chrono::milliseconds limit = unittest::kBoundedWait) {
        mutex::Guard lock(_statsMutex);
        return _cursorQueryCountChanged.wait_for(lock.underlying(), limit,
                                                 [&] { return _cursorQueryCount >= n; });
    }

    std::uint64_t cursorQueryCount() {
        mutex::Guard lock(_statsMutex);
        return _cursorQueryCount;
    }

    void registerCursor(StringData ns, RangeDeleterCursorId id) {
        mutex::Guard lock(_cursorsMutex);
        _cursorsByNamespace[ns.toString()].insert(id);
    }

    void unregisterCursor(StringData ns, RangeDeleterCursorId id) {
        mutex::Guard lock(_cursorsMutex);
        const auto entry = _cursorsByNamespace.find(ns.toString());
        if (entry != _cursorsByNamespace.end())
            entry->second.erase(id);
    }

    bool hasRecordedDelete() {
        mutex::Guard lock(_recordedDeletesMutex);
        return !_recordedDeletes.empty();
    }

    // The most recent record; fails verify when nothing was recorded.
    RecordedDelete lastRecordedDelete() {
        mutex::Guard lock(_recordedDeletesMutex);
        verify(!_recordedDeletes.empty());
        return _recordedDeletes.back();
    }

    std::vector<RecordedDelete> recordedDeletes() {
        mutex::Guard lock(_recordedDeletesMutex);
        return _recordedDeletes;
    }

private:
    mutex _recordedDeletesMutex{"delList"};
    std::vector<RecordedDelete> _recordedDeletes;

    mutex _cursorsMutex{"cursorMap"};
    std::map<std::string, std::set<RangeDeleterCursorId>> _cursorsByNamespace;

    mutex _pauseMutex{"pauseDelete"};
    std::condition_variable _pauseLifted;
    bool _deletesPaused = false;
    std::uint64_t _pausedDeleteCount = 0;
    std::condition_variable _pausedDeleteCountChanged;

    mutex _statsMutex{"envStat"};
    std::uint64_t _cursorQueryCount = 0;
    std::condition_variable _cursorQueryCountChanged;
};

}  // namespace telvo
