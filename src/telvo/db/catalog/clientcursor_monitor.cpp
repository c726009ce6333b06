/*
 * Runs the loop that ages idle cursors and, on every fifteenth pass, has the process's memory use
 * considered for the log. The loop calls sayMemoryStatus, which gathers the figures and hands them
 * to the one shared MemoryStatusReporter; the reporter decides whether there is anything to log
 * and remembers what it last reported. That memory has no lock, so two threads must not ask for a
 * report at once. The loop also adds the cursors it timed out to a shared counter, which
 * appendStats reads into the statistics document together with the other cursor counters.
 */
#include "telvo/db/catalog/clientcursor_monitor.h"

#include <exception>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/util/options/server_options.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/util/mmap.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/processinfo.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

constexpr long long kBytesPerMB = 1048576;
// The number the report gives for replication threads of a set member.
constexpr int kReplicationThreads = 32;

// A size counts as grown once it passes the last report's by this ratio; a
// last size of 0 never counts.
bool grew(long long now, long long last) {
    // The test of last also keeps the division away from a zero divisor. The ratio has to pass
    // 1.1, so from 100 a size of 110 is not growth and 111 is.
    return last > 0 && static_cast<double>(now) / static_cast<double>(last) > 1.1;
}

MemoryStatusReporter memoryStatusReporter;

// Constructed before the entry point and not started here: cursors time
// out only once a caller starts a monitor.
ClientCursorMonitor clientCursorMonitor;

}  // namespace

// The monitor the start-up initializer makes; it lives for the whole process.
// The pointer has external linkage so that the object stays reachable.
ClientCursorMonitor* heapClientCursorMonitor = nullptr;

namespace {

// heapClientCursorMonitor is null until this initializer has run.
TELVO_INITIALIZER(CreateClientCursorMonitor)(InitializerContext*) {
    heapClientCursorMonitor = new ClientCursorMonitor();
    return Status::OK();
}

}  // namespace

void ClientCursorMonitor::run() {
    Client::initThread("clientcursormon");
    Timer sinceLastPass;
    int passes = 0;
    while (!inShutdown()) {
        // Reading the timer restarts it, so a pass ages cursors by the time since the pass before,
        // sleep and memory report included. The first pass ages them by next to nothing.
        const int elapsedMillis = static_cast<int>(sinceLastPass.millisReset());
        cursorStatsTimedOut.fetch_add(CollectionCursorCache::timeoutCursorsGlobal(elapsedMillis));
        sleepsecs(kPassIntervalSeconds);
        // Fifteen passes of four seconds leave about a minute between calls, and the first call
        // comes after the fifteenth sleep rather than at the start.
        if (++passes % kPassesPerMemoryReport == 0)
            sayMemoryStatus();
    }
    cc().shutdown();
}

std::vector<std::string> MemoryStatusReporter::report(
    const Sizes& sizes, long long nowSeconds, bool journaling, int connections, bool replicaSetMember) {
    std::vector<std::string> lines;
    const bool due = nowSeconds - _lastReportSeconds >= kMinSecondsBetweenReports ||
        grew(sizes.residentMB, _last.residentMB) || grew(sizes.virtualMB, _last.virtualMB) ||
        grew(sizes.mappedMB, _last.mappedMB);
    // The remembered time and sizes stay untouched here, so slow growth adds up against the last
    // lines logged: after a report at 100 MB, 105 stays silent and 111 reports, even inside the
    // interval.
    if (!due)
        return lines;

    lines.push_back("mem (MB) res:" + std::to_string(sizes.residentMB) + " virt:" + std::to_string(sizes.virtualMB));
    lines.push_back(journaling ? " mapped (incl journal view):" + std::to_string(2 * sizes.mappedMB)
                               : " mapped:" + std::to_string(sizes.mappedMB));
    lines.push_back(" connections:" + std::to_string(connections));
    if (replicaSetMember)
        lines.push_back(" replication threads:" + std::to_string(kReplicationThreads));

    _lastReportSeconds = nowSeconds;
    _last = sizes;
    return lines;
}

void sayMemoryStatus() {
    ProcessInfo processInfo;
    if (serverGlobalParams.quiet || !processInfo.supported())
        return;
    try {
        MemoryStatusReporter::Sizes sizes;
        sizes.residentMB = processInfo.getResidentSize();
        sizes.virtualMB = processInfo.getVirtualMemorySize();
        // The division drops a part megabyte: 1572864 mapped bytes count as 1.
        sizes.mappedMB = MemoryMappedFile::totalMappedBytes() / kBytesPerMB;
        const long long nowSeconds = static_cast<long long>(curTimeMillis64() / 1000);
        for (const std::string& line : memoryStatusReporter.report(sizes,
                                                                   nowSeconds,
                                                                   storageGlobalParams.dur,
                                                                   connTicketHolder.used(),
                                                                   replicationFace().isReplicaSetMember()))
            log() << line;
    } catch (const std::exception&) {
        // When reading a size throws, the reporter has not been asked yet, so its last report
        // stands and the next call is judged against it.
        log() << "ProcessInfo exception";
    }
}

void ClientCursor::appendStats(BSONObjBuilder& result) {
    result.append("note", "deprecated, use server status metrics");
    // This field and totalOpen read the same counter under two names.
    result.appendFittingNumber("clientCursors_size", cursorStatsOpen.load());
    result.appendFittingNumber("totalOpen", cursorStatsOpen.load());
    result.appendFittingNumber("pinned", cursorStatsOpenPinned.load());
    result.appendFittingNumber("totalNoTimeout", cursorStatsOpenNoTimeout.load());
    result.appendFittingNumber("timedOut", cursorStatsTimedOut.load());
}

}  // namespace telvo
