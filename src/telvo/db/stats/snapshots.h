// Statistics snapshots: copies of globalTop's totals taken every 4 seconds
// into a ring of 100, whose differences give the usage of an interval per
// namespace and overall, and the share of the interval spent under the
// global write lock.
//
// Snapshots is safe from any thread: its mutex guards the ring; capture
// takes globalTop's mutex inside it (lock order: the ring, then globalTop).
// A StatsSnapshotDelta borrows its two snapshots. The snapshot thread,
// once a caller starts it, is the ring's only writer.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "telvo/db/stats/top.h"
#include "telvo/util/background.h"

namespace telvo {

// The server-wide setting "cpu": the snapshot thread logs the elapsed time
// and write-lock share of every interval.
extern bool periodicCpuReport;

class StatsSnapshot {
public:
    StatsSnapshot() : _usage(20, 0.05) {}

    // Takes the time, globalTop's totals and table, and the global write
    // lock's total held time.
    void capture();

    // Microseconds since 1970.
    unsigned long long created() const {
        return _created;
    }

private:
    friend class StatsSnapshotDelta;
    unsigned long long _created = 0;
    Top::CollectionUsage _globalUsage;
    long long _totalWriteLockedMicros = 0;
    Top::UsageTable _usage;
};

class StatsSnapshotDelta {
public:
    // Internal assertion unless newer was taken strictly after older.
    StatsSnapshotDelta(const StatsSnapshot& older, const StatsSnapshot& newer);

    unsigned long long elapsedMicros() const {
        return _elapsed;
    }
    long long writeLockedMicros() const;
    // A fraction of the interval, between 0 and 1.
    double writeLockedShare() const;
    // Field by field newer minus older; newer itself where it is smaller
    // (the statistics were reset in between).
    Top::CollectionUsage globalDelta() const;
    // The difference per namespace of the newer table; a namespace only the
    // newer one has keeps its values.
    Top::UsageTable namespaceDeltas() const;

private:
    const StatsSnapshot& _older;
    const StatsSnapshot& _newer;
    unsigned long long _elapsed;
};

class Snapshots {
public:
    explicit Snapshots(int n = 100);

    // Takes the next snapshot into the ring and returns it; the slot is
    // reused n snapshots later.
    const StatsSnapshot* capture();
    // Snapshots stored minus one: the intervals available.
    int deltaCount() const;
    // The interval numBack steps before the newest one, or null when there
    // are not that many.
    std::unique_ptr<StatsSnapshotDelta> deltaBack(int numBack) const;
    // The snapshot numBack steps before the newest; the caller holds the
    // mutex (tests hold none while no other thread captures).
    const StatsSnapshot& back(int numBack) const;
    // The write-lock percentage of each interval, newest first, as HTML.
    void writeLockSharesHtml(std::ostream& out) const;

private:
    mutable std::mutex _mutex;
    const int _n;
    std::vector<StatsSnapshot> _snapshots;
    int _loc = 0;
    int _stored = 0;
};

extern Snapshots& globalSnapshots;

class SnapshotThread final : public BackgroundJob {
public:
    std::string name() const override {
        return "snapshot";
    }
    void run() override;
};

extern SnapshotThread& globalSnapshotThread;

}  // namespace telvo
