// ReplicaSetMonitor: the process's one shared view of a replica set, found
// by set name in a process-wide table: its members, which of them are up,
// which is the primary, each member's tags and smoothed ismaster latency.
// Callers ask it for the primary or for a host that satisfies a read
// preference, and report hosts that failed. The view changes only through
// scans (Refresher), which contact the members with ismaster: callers that
// find no suitable host run or join one on their own thread, and the watcher
// thread refreshes every monitored set every 10 seconds and gives up on a
// set after replMonitorMaxFailedChecks consecutive scans without an answer,
// keeping its member list in a seed cache from which get can rebuild it.
//
// A monitor is always held through a shared pointer; its set state is shared
// with the refreshes working on it, so a monitor removed from the table stays
// usable by its holders. Every operation is safe from any thread. Lock order:
// the table's mutex, then a set's mutex, then the watcher's, then the
// connection pool's; no network exchange happens under a monitor lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "telvo/client/read_preference.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class BSONObjBuilder;
class ReplicaSetMonitor;

using ReplicaSetMonitorPtr = std::shared_ptr<ReplicaSetMonitor>;

// Called, on a detached thread of its own, with the set name and the new
// server address text when a primary reports a changed member list.
using ConfigChangeHook =
    std::function<void(const std::string& setName, const std::string& newServerAddress)>;

class ReplicaSetMonitor {
public:
    struct SetState;
    struct ScanState;
    struct Node;
    struct IsMasterReply;
    class Refresher;
    using SetStatePtr = std::shared_ptr<SetState>;
    using ScanStatePtr = std::shared_ptr<ScanState>;

    // The latency of a member never measured.
    static constexpr std::int64_t kUnknownLatency = std::numeric_limits<std::int64_t>::max();
    // What the statistics show as "pingTimeMillis" for a member never
    // measured.
    static constexpr int kUnknownPingTimeMillis = -1;
    // The socket time-out of one ismaster exchange, in seconds.
    static constexpr double kCheckTimeoutSeconds = 5;

    // UserException 13642 for an empty seed set; an empty name is accepted
    // with a warning.
    ReplicaSetMonitor(const std::string& name, const std::set<HostAndPort>& seeds);

    // A host that satisfies the criteria, refreshing the view (joining or
    // starting a scan on this thread) when the view cannot answer; empty
    // when none does. UserException 16358 (a tag document that is not a
    // document) or 16337 (an unknown mode) for bad criteria.
    HostAndPort getHostOrRefresh(const ReadPreferenceSetting& criteria);
    // The primary; UserException 10009 "ReplicaSetMonitor no master found for
    // set: <name>" when a refresh finds none.
    HostAndPort getMasterOrUassert();

    // Joins the scan in progress or starts one.
    Refresher startOrContinueRefresh();

    // Marks the host's member down (not up, not primary); starts no scan.
    void failedHost(const HostAndPort& host);
    // Whether the view holds the host as primary; as up.
    bool isPrimary(const HostAndPort& host) const;
    bool isHostUp(const HostAndPort& host) const;
    // Consecutive completed scans in which no host answered for the set.
    int getConsecutiveDownScans() const;

    std::string getName() const;
    // "<name>/<host:port>,<host:port>..." of the member list in host order;
    // without the name and '/' when the name is empty.
    std::string getServerAddress() const;
    // Whether the host is in the member list.
    bool contains(const HostAndPort& host) const;

    // Appends "hosts": one document per member in host order, with "addr",
    // "ok", "ismaster", "hidden", "secondary", "pingTimeMillis" (latency in
    // whole milliseconds; kUnknownPingTimeMillis when never measured) and
    // "tags" when the member has any.
    void appendInfo(BSONObjBuilder& builder) const;

    // The set's monitor, or null; with createFromSeedCache, one rebuilt from
    // the seed cache when the table has none and the cache knows the set.
    static ReplicaSetMonitorPtr get(const std::string& name, bool createFromSeedCache = false);
    // Makes the set monitored unless it already is (the seeds are then
    // ignored), and starts the watcher the first time.
    static void createIfNeeded(const std::string& name, const std::set<HostAndPort>& seeds);
    // Stops monitoring the set; keeps its member list in the seed cache
    // unless clearSeedCache. Drops the pool's idle connections under the name.
    static void remove(const std::string& name, bool clearSeedCache = false);
    static std::set<std::string> getMonitoredSetNames();
    // One full refresh of every monitored set, removing those that stayed
    // down replMonitorMaxFailedChecks scans in a row (the watcher's pass).
    static void checkAll();
    // Stops the watcher and empties the table and the seed cache.
    static void clearAll();
    // MsgAssertionException 13610 when a hook is already installed.
    static void setConfigChangeHook(ConfigChangeHook hook);

    // Host selection takes the candidates in turn instead of at random.
    static bool useDeterministicHostSelection;

    // How long a refresh waits for an answer that another thread is
    // fetching before it gives that host up as failed (milliseconds): above
    // the longest a connect and a timed-out exchange take together.
    static constexpr int kDefaultPendingContactLimitMillis = 30 * 1000;
    static std::atomic<int> pendingContactLimitMillis;

private:
    SetStatePtr _state;
};

// One thread's part in a scan: created under the set's mutex by
// startOrContinueRefresh, it joins the set's current scan or starts one.
// Copies share the scan. refreshUntilMatches and refreshFully take and
// release the set's mutex themselves; the other operations need it held.
class ReplicaSetMonitor::Refresher {
public:
    // What getNextStep answers.
    struct NextStep {
        enum StepKind { ContactHost = 0, Wait = 1, Done = 2 };
        explicit NextStep(StepKind kind, HostAndPort host = HostAndPort()) : step(kind), host(std::move(host)) {}
        StepKind step;
        HostAndPort host;
    };

    explicit Refresher(const SetStatePtr& setState);

    // Runs the scan until the view can answer the criteria or the scan ends;
    // the matching host, or empty.
    HostAndPort refreshUntilMatches(const ReadPreferenceSetting& criteria);
    // Runs the scan until it is done.
    void refreshFully();

    bool startedScan() const {
        return _startedScan;
    }

    // With the set's mutex held.
    NextStep getNextStep();
    void receivedIsMaster(const HostAndPort& from, std::int64_t latencyMicros, const BSONObj& reply);
    void failedHost(const HostAndPort& host);

    // A new scan of the set state, in contact order (set's mutex held).
    static ScanStatePtr beginScan(SetState* set);

private:
    HostAndPort _refreshUntilMatches(const ReadPreferenceSetting* criteria);
    void receivedIsMasterFromMaster(const IsMasterReply& reply);
    void receivedIsMasterBeforeFoundMaster(const IsMasterReply& reply);

    SetStatePtr _set;
    ScanStatePtr _scan;
    bool _startedScan = false;
};

using RefreshStep = ReplicaSetMonitor::Refresher::NextStep;

}  // namespace telvo
