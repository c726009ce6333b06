/*
 * Turns running totals into usage per interval. The snapshot thread captures into globalSnapshots
 * in a loop; for an interval, back finds two neighbouring slots and a StatsSnapshotDelta subtracts
 * them when its methods are called. The ring's position and fill count change only in capture,
 * under the mutex that the reading methods also take. back takes no lock itself, because deltaBack
 * and writeLockSharesHtml call it while holding that mutex, which is not recursive.
 */
#include "telvo/db/stats/snapshots.h"

#include <exception>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"

namespace telvo {

bool periodicCpuReport = false;

namespace {

// The bounds of 3900 and 4100 ms in writeLockSharesHtml are written around this value and have to
// move with it.
constexpr int kSnapshotIntervalSeconds = 4;

// Time and count are judged separately: times 10 then 15 give 5, while 10 then 3 give 3, the time
// since the reset.
Top::TimeCount timeCountDelta(const Top::TimeCount& older, const Top::TimeCount& newer) {
    Top::TimeCount d;
    d.time = newer.time < older.time ? newer.time : newer.time - older.time;
    d.count = newer.count < older.count ? newer.count : newer.count - older.count;
    return d;
}

Top::CollectionUsage usageDelta(const Top::CollectionUsage& older, const Top::CollectionUsage& newer) {
    Top::CollectionUsage d;
    d.total = timeCountDelta(older.total, newer.total);
    d.readLock = timeCountDelta(older.readLock, newer.readLock);
    d.writeLock = timeCountDelta(older.writeLock, newer.writeLock);
    d.queries = timeCountDelta(older.queries, newer.queries);
    d.getmore = timeCountDelta(older.getmore, newer.getmore);
    d.insert = timeCountDelta(older.insert, newer.insert);
    d.update = timeCountDelta(older.update, newer.update);
    d.remove = timeCountDelta(older.remove, newer.remove);
    d.commands = timeCountDelta(older.commands, newer.commands);
    return d;
}

}  // namespace

// The totals and the table come from separate calls, so an operation that finishes between them
// can be in the table and not in the totals.
void StatsSnapshot::capture() {
    _created = curTimeMicros64();
    _globalUsage = globalTop.globalUsage();
    _totalWriteLockedMicros = globalWriteLockedMicros();
    globalTop.cloneUsage(_usage);
}

StatsSnapshotDelta::StatsSnapshotDelta(const StatsSnapshot& older, const StatsSnapshot& newer)
    : _older(older), _newer(newer), _elapsed(newer._created - older._created) {
    // Strictly later, because writeLockedShare divides by _elapsed, and the unsigned subtraction
    // would wrap if the two were swapped.
    if (!(_newer._created > _older._created))
        verifyFailed("_newer._created > _older._created", TELVO_SOURCE_FILE, __LINE__);
}

long long StatsSnapshotDelta::writeLockedMicros() const {
    return _newer._totalWriteLockedMicros - _older._totalWriteLockedMicros;
}

double StatsSnapshotDelta::writeLockedShare() const {
    return static_cast<double>(writeLockedMicros()) / static_cast<double>(_elapsed);
}

Top::CollectionUsage StatsSnapshotDelta::globalDelta() const {
    return usageDelta(_older._globalUsage, _newer._globalUsage);
}

// Walks the newer table only, so a namespace dropped since the older snapshot and not used again
// has no entry.
Top::UsageTable StatsSnapshotDelta::namespaceDeltas() const {
    Top::UsageTable deltas(20, 0.05);
    for (const auto& [ns, usage] : _newer._usage) {
        const auto older = _older._usage.find(ns);
        deltas[ns] = older == _older._usage.end() ? usage : usageDelta(older->second, usage);
    }
    return deltas;
}

// The slots are made as the captures first reach them, so that a process
// that never captures touches none of their tables; the room for all of
// them is reserved at once, so that a slot never moves once made.
Snapshots::Snapshots(int n) : _n(n) {
    _snapshots.reserve(static_cast<std::size_t>(n));
}

const StatsSnapshot* Snapshots::capture() {
    std::lock_guard<std::mutex> lk(_mutex);
    // _loc starts at 0, so the first capture fills slot 1 and, in a ring of 100, the 100th wraps
    // round to slot 0.
    _loc = (_loc + 1) % _n;
    // The first capture makes two slots here, 0 and 1.
    while (_snapshots.size() <= static_cast<std::size_t>(_loc))
        _snapshots.emplace_back();
    _snapshots[static_cast<std::size_t>(_loc)].capture();
    if (_stored < _n)
        ++_stored;
    return &_snapshots[static_cast<std::size_t>(_loc)];
}

int Snapshots::deltaCount() const {
    std::lock_guard<std::mutex> lk(_mutex);
    return _stored - 1;
}

const StatsSnapshot& Snapshots::back(int numBack) const {
    // With 100 slots and _loc at 1, three steps back is -2, which becomes slot 98.
    int slot = _loc - numBack;
    if (slot < 0)
        slot += _n;
    if (static_cast<std::size_t>(slot) >= _snapshots.size()) {
        // A slot no capture has reached reads as a snapshot never taken.
        static const StatsSnapshot neverCapturedSnapshot;
        return neverCapturedSnapshot;
    }
    return _snapshots[static_cast<std::size_t>(slot)];
}

std::unique_ptr<StatsSnapshotDelta> Snapshots::deltaBack(int numBack) const {
    std::lock_guard<std::mutex> lk(_mutex);
    // An interval needs two snapshots: with two stored, only numBack 0 passes.
    if (numBack >= _stored - 1)
        return nullptr;
    return std::make_unique<StatsSnapshotDelta>(back(numBack + 1), back(numBack));
}

void Snapshots::writeLockSharesHtml(std::ostream& out) const {
    std::lock_guard<std::mutex> lk(_mutex);
    out << "\n<div>";
    for (int i = 0; i < _stored - 1; ++i) {
        const StatsSnapshotDelta delta(back(i + 1), back(i));
        // A length near the usual 4 seconds is left out: 4000 ms prints the percentage alone, 5200
        // ms adds (5.2s).
        const unsigned elapsedMillis = static_cast<unsigned>(delta.elapsedMicros() & 0xffffffffu) / 1000;
        out << static_cast<int>(100 * delta.writeLockedShare());
        if (elapsedMillis < 3900 || elapsedMillis > 4100)
            out << '(' << elapsedMillis / 1000.0 << "s)";
        out << ' ';
    }
    out << "</div>\n";
}

// Allocated on the heap, so static destruction at exit does not destroy them under a thread that
// still runs.
Snapshots& globalSnapshots = *new Snapshots(100);
SnapshotThread& globalSnapshotThread = *new SnapshotThread;

void SnapshotThread::run() {
    Client::initThread("snapshotthread");
    verify(currentClient());
    const StatsSnapshot* prev = nullptr;
    while (!inShutdown()) {
        try {
            const StatsSnapshot* s = globalSnapshots.capture();
            if (prev && periodicCpuReport) {
                const StatsSnapshotDelta d(*prev, *s);
                log() << "cpu: elapsed:" << (d.elapsedMicros() / 1000) << "  writelock: "
                      << static_cast<int>(100 * d.writeLockedShare()) << "%";
            }
            // Reached only when the pass succeeded; after an exception the next interval still
            // starts from the last good snapshot.
            prev = s;
        } catch (const std::exception& e) {
            log() << "ERROR in SnapshotThread: " << e.what();
        }
        // Shutdown is tested once per pass, so the thread may take one more sleep before it ends.
        sleepsecs(kSnapshotIntervalSeconds);
    }
    cc().shutdown();
}

}  // namespace telvo
