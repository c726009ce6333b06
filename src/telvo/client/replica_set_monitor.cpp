/*
 * Keeps a process-wide table of replica set monitors and finds the member of a set that fits a
 * read preference. A request first consults the known SetState; failing that, a Refresher loops
 * over getNextStep, contacts hosts with the set's mutex released, and applies each answer through
 * receivedIsMaster or failedHost. Threads refreshing one set share its current ScanState, which is
 * finished once currentScan stops pointing to it. A watcher thread refreshes every set
 * periodically and drops those that stay down. Where both are needed, the table mutex is taken
 * before a set's mutex.
 */
#include "telvo/client/replica_set_monitor.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connpool.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/replica_set_monitor_internal.h"
#include "telvo/client/replica_set_monitor_settings.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/util/background.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

// When true, getMatchingHost rotates through the eligible members with a counter, which makes its
// picks repeatable.
bool ReplicaSetMonitor::useDeterministicHostSelection = false;
// Loaded anew for each wait, so a change also reaches scans already under way.
std::atomic<int> ReplicaSetMonitor::pendingContactLimitMillis{kDefaultPendingContactLimitMillis};

namespace {

using MonitorTable = UnorderedFastKeyTable<StringData, std::string, ReplicaSetMonitorPtr>;
using SeedCache = UnorderedFastKeyTable<StringData, std::string, std::set<HostAndPort>>;

// The table's mutex, the monitors and the seed cache: made on first use, so
// that registrations made while statics are built find them ready.
struct Registry {
    // Guards monitorTable and seedCache. remove() takes a set's mutex while holding this one, so
    // taking this one with a set's mutex held could deadlock.
    mutex tableMutex{"ReplicaSetMonitor"};
    MonitorTable monitorTable;
    // The last known members of sets removed without clearing the cache; get() can rebuild a
    // monitor from them.
    SeedCache seedCache;
    // Its own mutex, never held while another is taken: refreshes read the
    // hook with their set's mutex held.
    mutex hookMutex{"ReplicaSetMonitor::configChangeHook"};
    ConfigChangeHook configChangeHook;
};

Registry& registry() {
    // Never deleted, so threads and static destructors still running at exit don't meet a
    // destroyed table or mutex.
    static Registry* const instance = new Registry();  // lives to the process's end
    return *instance;
}

// Joins the hosts with commas and no trailing comma: a:1 and b:1 give "a:1,b:1", and an empty set
// gives an empty text.
std::string hostListText(const std::set<HostAndPort>& hosts) {
    std::string text;
    for (const HostAndPort& host : hosts) {
        if (!text.empty())
            text += ',';
        text += host.toString();
    }
    return text;
}

// The watcher: one pass over every monitored set every 10 seconds.
class ReplicaSetMonitorWatcher : public BackgroundJob {
public:
    static constexpr unsigned kPassIntervalMillis = 10 * 1000;

    ReplicaSetMonitorWatcher() : BackgroundJob(false) {}
    // The thread uses the members of this object, so it has to end before they are destroyed.
    ~ReplicaSetMonitorWatcher() override {
        stop();
        if (isRunning())
            wait();
    }

    std::string name() const override {
        return "ReplicaSetMonitorWatcher";
    }

    // Starts the thread unless it was started before; with the table's mutex
    // held.
    void safeGo() {
        mutex::Guard lk(_safego);
        if (_started)
            return;
        // Nothing resets this flag, so a watcher that ran and was stopped isn't started again by
        // later calls.
        _started = true;
        _stopping = false;
        go();
    }

    // Only requests the stop; callers that need the thread gone must also wait(). Setting the flag
    // under the mutex means the thread can't miss the notification between testing the flag and
    // going to sleep.
    void stop() {
        mutex::Guard lk(_safego);
        _stopping = true;
        _stopCondition.notify_one();
    }

    // Waits one interval before the first pass and again after each pass. _safego isn't held
    // during checkAll, so stop() needn't wait for a pass to finish, and the flag is tested again
    // afterwards.
    void run() override {
        log() << "starting";
        if (!shuttingDown()) {
            // A stop that came before this wait ends it at once.
            mutex::Guard lk(_safego);
            _stopCondition.wait_for(lk.underlying(), std::chrono::milliseconds(kPassIntervalMillis),
                                    [this] { return _stopping; });
        }
        while (!shuttingDown()) {
            {
                mutex::Guard lk(_safego);
                if (_stopping)
                    return;
            }
            // An exception is logged and swallowed so that one failing pass doesn't end the
            // thread; the next pass follows after the usual interval.
            try {
                ReplicaSetMonitor::checkAll();
            } catch (const std::exception& e) {
                error() << "check failed: " << e.what();
            } catch (...) {
                error() << "unknown error";
            }
            mutex::Guard lk(_safego);
            if (_stopping)
                return;
            _stopCondition.wait_for(lk.underlying(), std::chrono::milliseconds(kPassIntervalMillis),
                                    [this] { return _stopping; });
        }
    }

private:
    static bool shuttingDown() {
        return inShutdown() || staticsBeingDestroyed.load();
    }

    mutex _safego{"ReplicaSetMonitorWatcher::_safego"};
    bool _started = false;
    std::condition_variable _stopCondition;
    bool _stopping = false;
};

ReplicaSetMonitorWatcher& monitorWatcher() {
    static ReplicaSetMonitorWatcher watcher;
    return watcher;
}

}  // namespace

// ---- the member records

bool ReplicaSetMonitor::Node::matchesTag(const BSONObj& tag) const {
    // Each field of the wanted tag must be present with an equal value, while further tags of the
    // member are ignored. Thus {dc: 'ny'} matches a member tagged {dc: 'ny', rack: 1}, and {}
    // matches every member because the loop finds nothing to refuse.
    for (BSONObjIterator it(tag); it.hasMore();) {
        const BSONElement wanted = it.next();
        const BSONElement have = tags.getField(wanted.fieldNameSlice());
        if (have.eoo() || have.woCompare(wanted, true) != 0)
            return false;
    }
    return true;
}

// Takes over the state from a successfully parsed reply of this same host; any other reply breaks
// the invariants.
void ReplicaSetMonitor::Node::update(const IsMasterReply& reply) {
    invariant(host == reply.host);
    invariant(reply.ok);
    LOG(3) << "Updating host " << host.toString() << " based on ismaster reply: " << reply.document.toString();

    // A member that answers but is hidden, or is neither primary nor secondary, counts as down.
    // Since parse() clears isMaster for hidden members, isMaster implies isUp.
    isUp = !reply.hidden && (reply.isMaster || reply.secondary);
    isMaster = reply.isMaster;
    // The reply's tags can point into the reply's document, so the node keeps its own copy. The
    // comparison saves that copy when nothing changed.
    if (!tags.binaryEqual(reply.tags))
        tags = reply.tags.getOwned();

    // The first measurement is taken as it is; later ones move the value a quarter of the way.
    // With 1000 stored and 2000 measured, the result is 1000 + 1000 / 4 = 1250. A negative latency
    // means none was measured and leaves the value alone.
    if (reply.latencyMicros >= 0) {
        if (latencyMicros == kUnknownLatency)
            latencyMicros = reply.latencyMicros;
        else
            latencyMicros += (reply.latencyMicros - latencyMicros) / 4;
    }
}

// ---- the set state

ReplicaSetMonitor::SetState::SetState(const std::string& name, const std::set<HostAndPort>& seeds)
    : name(name),
      seedNodes(seeds),
      localThresholdMicros(static_cast<std::int64_t>(serverGlobalParams.localThresholdMs) * 1000),
      random(static_cast<std::int64_t>(std::time(nullptr))) {
    // Has to come before the warning below, which dereferences seeds.begin().
    uassert(13642, "Replica set seed list can't be empty", !seeds.empty());
    if (name.empty())
        warning() << "Replica set name empty, first node: " << seeds.begin()->toString();
    nodes.reserve(seeds.size());
    // A std::set iterates in order and without duplicates, so appending leaves nodes sorted and
    // unique, as the binary searches in findNode and findOrCreateNode require.
    for (const HostAndPort& seed : seeds)
        nodes.emplace_back(seed);
}

namespace {

bool nodeBeforeHost(const ReplicaSetMonitor::Node& node, const HostAndPort& host) {
    return node.host < host;
}

}  // namespace

// Returns null for an unknown host. The pointer leads into the nodes vector, so adding or erasing
// nodes can invalidate it; use it only while the set's mutex is held.
ReplicaSetMonitor::Node* ReplicaSetMonitor::SetState::findNode(const HostAndPort& host) {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), host, nodeBeforeHost);
    if (it == nodes.end() || it->host != host)
        return nullptr;
    return &*it;
}

// Inserting at the lower bound keeps nodes sorted. The iterator is taken again from insert()
// because the vector may have moved its storage.
ReplicaSetMonitor::Node* ReplicaSetMonitor::SetState::findOrCreateNode(const HostAndPort& host) {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), host, nodeBeforeHost);
    if (it == nodes.end() || it->host != host) {
        LOG(2) << "Adding node " << host.toString() << " to our view of replica set " << name;
        it = nodes.insert(it, Node(host));
    }
    return &*it;
}

// A host's own reply doesn't make it a member, so one that isn't in nodes is skipped here.
void ReplicaSetMonitor::SetState::updateNodeIfInNodes(const IsMasterReply& reply) {
    Node* node = findNode(reply.host);
    if (!node) {
        LOG(2) << "Skipping application of ismaster reply from " << reply.host.toString()
               << " since it isn't a confirmed member of set " << name;
        return;
    }
    node->update(reply);
}

// Yields "name/host1,host2", or just the hosts when the name is empty. It takes no lock, so that
// code already holding the set's mutex can call it.
std::string ReplicaSetMonitor::SetState::getServerAddress() const {
    const std::string hosts = hostListText(seedNodes);
    return name.empty() ? hosts : name + "/" + hosts;
}

// Chooses from the known state alone and contacts nobody; an empty HostAndPort means that no
// member fits. The caller holds the set's mutex, since this reads nodes and advances the counter
// or the random generator.
HostAndPort ReplicaSetMonitor::SetState::getMatchingHost(const ReadPreferenceSetting& criteria) {
    switch (criteria.pref) {
        case ReadPreference::PrimaryOnly:
            // Tags play no part in finding the primary.
            for (const Node& node : nodes) {
                if (node.isMaster)
                    return node.host;
            }
            return HostAndPort();

        case ReadPreference::PrimaryPreferred: {
            // The tags are passed along but affect only the fallback: a primary is taken whatever
            // its tags, a secondary must match them.
            const HostAndPort primary = getMatchingHost(ReadPreferenceSetting(ReadPreference::PrimaryOnly, criteria.tags));
            if (!primary.empty())
                return primary;
            return getMatchingHost(ReadPreferenceSetting(ReadPreference::SecondaryOnly, criteria.tags));
        }

        case ReadPreference::SecondaryPreferred: {
            const HostAndPort secondary =
                getMatchingHost(ReadPreferenceSetting(ReadPreference::SecondaryOnly, criteria.tags));
            if (!secondary.empty())
                return secondary;
            return getMatchingHost(ReadPreferenceSetting(ReadPreference::PrimaryOnly, criteria.tags));
        }

        case ReadPreference::SecondaryOnly:
        case ReadPreference::Nearest: {
            const bool secondaryOnly = criteria.pref == ReadPreference::SecondaryOnly;
            // Tag documents are tried in order, and the first with at least one candidate decides.
            // With [{dc: 'ny'}, {}], an eligible member outside ny is chosen only when none in ny
            // is eligible. An empty array skips the loop and yields no host.
            for (BSONObjIterator it(criteria.tags.getTagBSON()); it.hasMore();) {
                const BSONElement tagElement = it.next();
                uassert(16358, "Tags should be a BSON object", tagElement.isABSONObj());
                const BSONObj tag = tagElement.embeddedObject();

                // The pointers into nodes stay valid because nodes doesn't change before this
                // function returns.
                std::vector<const Node*> candidates;
                for (const Node& node : nodes) {
                    if (node.isUp && !(secondaryOnly && node.isMaster) && node.matchesTag(tag))
                        candidates.push_back(&node);
                }
                if (candidates.empty())
                    continue;
                if (candidates.size() == 1)
                    return candidates.front()->host;

                std::sort(candidates.begin(), candidates.end(), [](const Node* a, const Node* b) {
                    return a->latencyMicros < b->latencyMicros;
                });
                // The window holds the members less than localThresholdMicros slower than the
                // fastest. With a threshold of 15000 and latencies 1000, 15999 and 16000, the
                // differences are 0, 14999 and 15000, so inWindow becomes 2. It starts at 1, so
                // the fastest member qualifies even with a threshold of 0.
                const std::int64_t lowest = candidates.front()->latencyMicros;
                std::size_t inWindow = 1;
                while (inWindow < candidates.size() &&
                       candidates[inWindow]->latencyMicros - lowest < localThresholdMicros)
                    ++inWindow;

                std::size_t pick;
                // Both branches convert to unsigned before the remainder, which keeps the index
                // between 0 and inWindow - 1 even for a negative number. A counter of 5 with three
                // members in the window picks index 2.
                if (useDeterministicHostSelection) {
                    pick = static_cast<std::size_t>(static_cast<unsigned>(selectionCounter++)) % inWindow;
                } else {
                    pick = static_cast<std::uint32_t>(random.nextInt32()) % inWindow;
                }
                return candidates[pick]->host;
            }
            return HostAndPort();
        }
    }
    // Reached only with a pref value that none of the cases names.
    uassertFailed(16337, "Unknown read preference");
}

// States what must hold between steps while the set's mutex is held: nodes sorted and unique, at
// most one primary and that one up, and a node for every seed.
void ReplicaSetMonitor::SetState::checkInvariants() const {
    bool foundMaster = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        invariant(!node.host.empty());
        if (node.isMaster) {
            invariant(node.isUp);
            invariant(!foundMaster);
            foundMaster = true;
            invariant(node.host == lastSeenMaster);
        }
        // The marker for an unknown latency has to pass this too, so it can't be a negative
        // number.
        invariant(node.latencyMicros >= 0);
        if (i > 0)
            invariant(nodes[i - 1].host < node.host);
    }
    for (const HostAndPort& seed : seedNodes) {
        const auto it = std::lower_bound(nodes.begin(), nodes.end(), seed, nodeBeforeHost);
        invariant(it != nodes.end() && it->host == seed);
    }
    // Within a scan a host is queued at most once and not again after it was tried, which is what
    // lets the scan end. Once the primary has answered, no reply may remain unconfirmed.
    if (currentScan) {
        std::set<HostAndPort> queued;
        for (const HostAndPort& host : currentScan->hostsToScan) {
            invariant(queued.insert(host).second);
            invariant(!currentScan->triedHosts.count(host));
        }
        for (const auto& [host, handedOut] : currentScan->waitingFor)
            invariant(currentScan->triedHosts.count(host));
        invariant(!currentScan->foundUpMaster || currentScan->unconfirmedReplies.empty());
    }
}

// ---- the monitor

ReplicaSetMonitor::ReplicaSetMonitor(const std::string& name, const std::set<HostAndPort>& seeds)
    : _state(std::make_shared<SetState>(name, seeds)) {
    log() << "starting new replica set monitor for replica set " << name << " with seeds " << hostListText(seeds);
}

// Needs no lock because nothing here assigns the name after construction.
std::string ReplicaSetMonitor::getName() const {
    return _state->name;
}

std::string ReplicaSetMonitor::getServerAddress() const {
    mutex::Guard lk(_state->setMutex);
    return _state->getServerAddress();
}

// Looks at seedNodes and not at nodes. The two can differ: a scan that ends without a primary adds
// responding hosts to nodes only.
bool ReplicaSetMonitor::contains(const HostAndPort& host) const {
    mutex::Guard lk(_state->setMutex);
    return _state->seedNodes.count(host) != 0;
}

bool ReplicaSetMonitor::isPrimary(const HostAndPort& host) const {
    mutex::Guard lk(_state->setMutex);
    const Node* node = _state->findNode(host);
    return node && node->isMaster;
}

bool ReplicaSetMonitor::isHostUp(const HostAndPort& host) const {
    mutex::Guard lk(_state->setMutex);
    const Node* node = _state->findNode(host);
    return node && node->isUp;
}

// Marks the member down at once but leaves a running scan untouched, unlike the Refresher's method
// of the same name. An unknown host is ignored.
void ReplicaSetMonitor::failedHost(const HostAndPort& host) {
    mutex::Guard lk(_state->setMutex);
    if (Node* node = _state->findNode(host))
        node->markDown();
}

int ReplicaSetMonitor::getConsecutiveDownScans() const {
    mutex::Guard lk(_state->setMutex);
    return _state->consecutiveDownScans;
}

void ReplicaSetMonitor::appendInfo(BSONObjBuilder& builder) const {
    mutex::Guard lk(_state->setMutex);
    _state->appendInfo(builder);
}

// Expects the caller to hold the set's mutex, as the public appendInfo does.
void ReplicaSetMonitor::SetState::appendInfo(BSONObjBuilder& builder) const {
    std::vector<BSONObj> hosts;
    hosts.reserve(nodes.size());
    for (const Node& node : nodes) {
        BSONObjBuilder entry;
        entry.append("addr", node.host.toString());
        entry.append("ok", node.isUp);
        entry.append("ismaster", node.isMaster);
        entry.append("hidden", false);
        // A member that is down is reported as neither secondary nor ok, whatever role it had
        // before.
        entry.append("secondary", node.isUp && !node.isMaster);
        // A member never measured has no latency to show; the unknown value
        // divided and cut to 32 bits would read as a large negative number.
        entry.append("pingTimeMillis", node.latencyMicros == kUnknownLatency
                                           ? kUnknownPingTimeMillis
                                           : static_cast<int>(node.latencyMicros / 1000));
        if (!node.tags.isEmpty())
            entry.append("tags", node.tags);
        hosts.push_back(entry.obj());
    }
    builder.appendArrayOfObjects("hosts", hosts);
}

// The lock covers the Refresher's constructor, which reads currentScan and may replace it; without
// it two threads could each begin a scan.
ReplicaSetMonitor::Refresher ReplicaSetMonitor::startOrContinueRefresh() {
    mutex::Guard lk(_state->setMutex);
    return Refresher(_state);
}

HostAndPort ReplicaSetMonitor::getHostOrRefresh(const ReadPreferenceSetting& criteria) {
    {
        // The lock ends with this block because startOrContinueRefresh takes the same mutex.
        mutex::Guard lk(_state->setMutex);
        const HostAndPort known = _state->getMatchingHost(criteria);
        if (!known.empty())
            return known;
    }
    Refresher refresher = startOrContinueRefresh();
    const HostAndPort found = refresher.refreshUntilMatches(criteria);
    // An empty result is final if this call started the scan itself. After a joined scan it
    // refreshes once more, and whatever that yields is returned.
    if (!found.empty() || refresher.startedScan())
        return found;
    // The scan joined may have begun before whatever made the caller ask.
    return startOrContinueRefresh().refreshUntilMatches(criteria);
}

// Throws 10009 if a refresh finds no primary, so callers needn't test for an empty host.
HostAndPort ReplicaSetMonitor::getMasterOrUassert() {
    const HostAndPort master = getHostOrRefresh(ReadPreferenceSetting(ReadPreference::PrimaryOnly, TagSet()));
    uassert(10009, "ReplicaSetMonitor no master found for set: " + getName(), !master.empty());
    return master;
}

// ---- the table

ReplicaSetMonitorPtr ReplicaSetMonitor::get(const std::string& name, bool createFromSeedCache) {
    LOG(3) << "ReplicaSetMonitor::get " << name;
    Registry& reg = registry();
    mutex::Guard lk(reg.tableMutex);
    const auto found = reg.monitorTable.find(name);
    if (found != reg.monitorTable.end())
        return found->second;
    // Without permission to use the cache, an unknown name gives null; with it, null means that
    // the name has no cached seeds either.
    if (!createFromSeedCache)
        return nullptr;
    const auto seeds = reg.seedCache.find(name);
    if (seeds == reg.seedCache.end())
        return nullptr;
    LOG(4) << "Creating ReplicaSetMonitor from cached address";
    // Constructed before operator[] adds the key, so an exception from the constructor leaves no
    // null entry in the table.
    auto monitor = std::make_shared<ReplicaSetMonitor>(name, seeds->second);
    reg.monitorTable[name] = monitor;
    monitorWatcher().safeGo();
    return monitor;
}

void ReplicaSetMonitor::createIfNeeded(const std::string& name, const std::set<HostAndPort>& seeds) {
    LOG(3) << "ReplicaSetMonitor::createIfNeeded " << name;
    Registry& reg = registry();
    mutex::Guard lk(reg.tableMutex);
    // An existing monitor is kept as it is and the given seeds are ignored. Otherwise the seeds
    // must not be empty, or the SetState constructor throws 13642.
    if (reg.monitorTable.find(name) == reg.monitorTable.end()) {
        auto monitor = std::make_shared<ReplicaSetMonitor>(name, seeds);
        reg.monitorTable[name] = std::move(monitor);
    }
    monitorWatcher().safeGo();
}

void ReplicaSetMonitor::remove(const std::string& name, bool clearSeedCache) {
    LOG(2) << "Removing ReplicaSetMonitor for " << name << " from replica set table"
           << (clearSeedCache ? " and the seed cache" : "");
    Registry& reg = registry();
    mutex::Guard lk(reg.tableMutex);
    const auto found = reg.monitorTable.find(name);
    if (found != reg.monitorTable.end()) {
        // Saves the current members, which may differ from the original seeds, for a later get().
        // The inner block releases the set's mutex before erase() can drop the last reference to
        // the monitor.
        if (!clearSeedCache) {
            const SetStatePtr state = found->second->_state;
            mutex::Guard setLock(state->setMutex);
            reg.seedCache[name] = state->seedNodes;
        }
        reg.monitorTable.erase(name);
    }
    if (clearSeedCache)
        reg.seedCache.erase(name);
    // Done even when the table held no monitor of that name.
    globalConnectionPool().removeHost(name);
}

std::set<std::string> ReplicaSetMonitor::getMonitoredSetNames() {
    Registry& reg = registry();
    mutex::Guard lk(reg.tableMutex);
    std::set<std::string> names;
    for (const auto& entry : reg.monitorTable)
        names.insert(entry.first);
    return names;
}

void ReplicaSetMonitor::checkAll() {
    MonitorTable monitors;
    {
        Registry& reg = registry();
        mutex::Guard lk(reg.tableMutex);
        // Works on a copy, so the table stays unlocked during slow network contacts and remove()
        // can lock it below. The copied pointers keep each monitor alive, and name stays valid
        // after the table's own entry is erased.
        monitors = reg.monitorTable;
    }
    for (const auto& [name, monitor] : monitors) {
        LOG(1) << "checking replica set: " << name;
        monitor->startOrContinueRefresh().refreshFully();
        // The count covers every scan of the set, including those started by requests, and a scan
        // in which a member answered sets it back to 0.
        const int downScans = monitor->getConsecutiveDownScans();
        if (downScans >= replMonitorMaxFailedChecks.load()) {
            log() << "Replica set " << name << " was down for " << downScans
                  << " checks in a row. Stopping polled monitoring of the set.";
            // Keeps the members in the seed cache, so a later get() that allows it can resume
            // monitoring.
            remove(name, false);
        }
    }
}

void ReplicaSetMonitor::clearAll() {
    // The watcher has to be finished before the table mutex is taken: its pass locks that mutex
    // too, so waiting with it held could deadlock. It also means no pass is running while the
    // tables are emptied.
    ReplicaSetMonitorWatcher& watcher = monitorWatcher();
    static_cast<void>(watcher.cancel());
    watcher.stop();
    watcher.wait();
    Registry& reg = registry();
    mutex::Guard lk(reg.tableMutex);
    reg.monitorTable = MonitorTable();
    reg.seedCache = SeedCache();
}

// Can be set once; a second call fails with 13610 while a hook is in place.
void ReplicaSetMonitor::setConfigChangeHook(ConfigChangeHook hook) {
    Registry& reg = registry();
    mutex::Guard lk(reg.hookMutex);
    massert(13610, "ConfigChangeHook already specified", !reg.configChangeHook);
    reg.configChangeHook = std::move(hook);
}

// ---- the refresh

namespace {

// Fisher-Yates with the set's generator.
template <typename Iterator>
void shuffleRange(Iterator first, Iterator last, PseudoRandom& random) {
    // Each element swaps with one at or before its own position. For three elements, i = 1 draws j
    // from 0 to 1 and i = 2 draws from 0 to 2. Ranges of zero or one element are left as they are.
    const auto count = last - first;
    for (decltype(last - first) i = 1; i < count; ++i) {
        const auto j = static_cast<std::uint64_t>(random.nextInt64()) % static_cast<std::uint64_t>(i + 1);
        std::iter_swap(first + i, first + static_cast<decltype(i)>(j));
    }
}

// Moves the entries equal to host to the front, keeping the others' order.
void moveToFront(std::deque<HostAndPort>& queue, const HostAndPort& host) {
    // If the host isn't queued, the order stays as it was.
    std::stable_partition(queue.begin(), queue.end(), [&](const HostAndPort& h) { return h == host; });
}

void wakeWaiters(ReplicaSetMonitor::SetState* set) {
    // Wakes all waiters, since each may look for a different kind of member and one woken alone
    // might not be the one that can proceed.
    set->condition.notify_all();
}

}  // namespace

// Refills an empty queue. Leaving out the hosts already tried means that a host is handed out at
// most once per scan, however many members report it.
void ReplicaSetMonitor::ScanState::queueUntriedHosts(const std::set<HostAndPort>& hosts, PseudoRandom& random) {
    invariant(hostsToScan.empty());
    for (const HostAndPort& host : hosts) {
        if (!triedHosts.count(host))
            hostsToScan.push_back(host);
    }
    shuffleRange(hostsToScan.begin(), hostsToScan.end(), random);
}

void ReplicaSetMonitor::IsMasterReply::parse(const BSONObj& reply) {
    try {
        // The fields read below can refer to this document's memory, so the reply keeps its own
        // copy.
        document = reply.getOwned();
        ok = document.getField("ok").trueValue();
        // The remaining fields aren't read from a failed reply; receivedIsMaster checks ok before
        // it uses them.
        if (!ok)
            return;
        const BSONElement setNameElement = document.getField("setName");
        // A missing or non-string name becomes empty, which receivedIsMaster accepts only for a
        // set whose own name is empty.
        setName = setNameElement.type() == String ? setNameElement.str() : std::string();
        hidden = document.getField("hidden").trueValue();
        secondary = document.getField("secondary").trueValue();
        // A hidden member can't count as primary, even if its reply says so.
        isMaster = !hidden && document.getField("ismaster").trueValue();

        const BSONElement primaryElement = document.getField("primary");
        const std::string primaryText = primaryElement.type() == String ? primaryElement.str() : std::string();
        reportedPrimary = primaryText.empty() ? HostAndPort() : HostAndPort(primaryText);

        memberHosts.clear();
        // Both lists contribute members, and a missing one is skipped. The std::set drops
        // duplicates and gives the sorted order that receivedIsMasterFromMaster relies on.
        for (const char* field : {"hosts", "passives"}) {
            const BSONElement list = document.getField(field);
            if (!list.isABSONObj())
                continue;
            for (BSONObjIterator it(list.embeddedObject()); it.hasMore();)
                memberHosts.insert(HostAndPort(it.next().String()));
        }

        const BSONElement tagsElement = document.getField("tags");
        tags = tagsElement.isABSONObj() ? tagsElement.embeddedObject() : BSONObj();
    } catch (const DBException& e) {
        // A malformed field counts like a failed answer: the exception stops here and the host is
        // later marked down.
        ok = false;
        log() << "exception while parsing isMaster reply from " << host.toString() << ": " << e.what() << " "
              << document.toString();
    }
}

// The caller must hold the set's mutex. Joining a running scan shares its queue and progress;
// startedScan() later tells getHostOrRefresh which of the two happened.
ReplicaSetMonitor::Refresher::Refresher(const SetStatePtr& setState)
    : _set(setState), _scan(setState->currentScan) {
    if (_scan)
        return;
    LOG(2) << "Starting new refresh of replica set " << _set->name;
    _scan = beginScan(_set.get());
    _set->currentScan = _scan;
    _startedScan = true;
}

ReplicaSetMonitor::ScanStatePtr ReplicaSetMonitor::Refresher::beginScan(SetState* set) {
    auto scan = std::make_shared<ScanState>();
    std::ptrdiff_t upNodes = 0;
    // Puts members that are up before those that are down. With A and C up and B down, the queue
    // grows as A, then A B, then C A B, and upNodes is 2. Each part is then shuffled on its own,
    // so the division remains.
    for (const Node& node : set->nodes) {
        if (node.isUp) {
            scan->hostsToScan.push_front(node.host);
            ++upNodes;
        } else {
            scan->hostsToScan.push_back(node.host);
        }
    }
    shuffleRange(scan->hostsToScan.begin(), scan->hostsToScan.begin() + upNodes, set->random);
    shuffleRange(scan->hostsToScan.begin() + upNodes, scan->hostsToScan.end(), set->random);
    // The last known primary is asked first, because a primary's answer settles the member list.
    if (!set->lastSeenMaster.empty())
        moveToFront(scan->hostsToScan, set->lastSeenMaster);
    return scan;
}

// Decides what the calling thread does next, with the set's mutex held. The order of the tests
// matters: pending answers are awaited before reported hosts are tried, and the scan ends only
// when nothing is queued or pending.
RefreshStep ReplicaSetMonitor::Refresher::getNextStep() {
    // Another thread has ended this scan. Comparing pointers is reliable because _scan keeps the
    // old object alive, so a new scan can't take its address.
    if (_scan != _set->currentScan)
        return NextStep(NextStep::Done);

    if (_scan->hostsToScan.empty() && !_scan->waitingFor.empty())
        return NextStep(NextStep::Wait);

    // With no primary found, hosts named by other members are tried as a last resort. Clearing the
    // list lets the next call move on to ending the scan.
    if (_scan->hostsToScan.empty() && !_scan->foundUpMaster) {
        _scan->queueUntriedHosts(_scan->reportedHosts, _set->random);
        _scan->reportedHosts.clear();
    }

    if (!_scan->hostsToScan.empty()) {
        HostAndPort host = _scan->hostsToScan.front();
        _scan->hostsToScan.pop_front();
        // Records when the host was handed out, so that waiting threads can give it up once it is
        // overdue.
        _scan->waitingFor.emplace(host, Timer());
        _scan->triedHosts.insert(host);
        return NextStep(NextStep::ContactHost, std::move(host));
    }

    // Without a primary to confirm them, the held replies are accepted as they are and may add
    // nodes. This lets secondary reads work while the set has no primary.
    if (!_scan->foundUpMaster) {
        warning() << "No primary detected for set " << _set->name;
        for (const IsMasterReply& reply : _scan->unconfirmedReplies)
            _set->findOrCreateNode(reply.host)->update(reply);
        _scan->unconfirmedReplies.clear();
    }

    // One member answering with the right set name is enough; a set without a primary isn't
    // counted as down.
    if (_scan->foundUpHost) {
        _set->consecutiveDownScans = 0;
    } else {
        ++_set->consecutiveDownScans;
        const int k = _set->consecutiveDownScans;
        log() << "All nodes for set " << _set->name << " are down. This has happened for " << k
              << " checks in a row. Polling will stop after " << replMonitorMaxFailedChecks.load() - k
              << " more failed checks";
    }

    // Waiters woken here find that currentScan no longer equals their own scan and stop. Resetting
    // it also lets the next Refresher start a new one.
    _set->currentScan.reset();
    wakeWaiters(_set.get());
    return NextStep(NextStep::Done);
}

void ReplicaSetMonitor::Refresher::receivedIsMaster(const HostAndPort& from, std::int64_t latencyMicros,
                                                    const BSONObj& replyDoc) {
    // Does nothing if the host was already given up as overdue; a late answer is still applied
    // while its scan is current.
    _scan->waitingFor.erase(from);
    // Whatever leaves this function, the threads waiting for this answer are
    // woken to look at the scan again.
    struct WakeOnExit {
        SetState* set;
        ~WakeOnExit() {
            wakeWaiters(set);
        }
    } wakeOnExit{_set.get()};

    const IsMasterReply reply(from, latencyMicros, replyDoc);
    if (!reply.ok) {
        failedHost(from);
        return;
    }
    // A host of another set is treated as failed and doesn't set foundUpHost, so it can't make
    // this set look alive.
    if (reply.setName != _set->name) {
        warning() << "node: " << from.toString() << " isn't a part of set: " << _set->name
                  << " ismaster: " << replyDoc.toString();
        failedHost(from);
        return;
    }

    // Comes first because it sets foundUpMaster and adjusts the members. The primary's own reply
    // then takes the first branch below, where update() marks its node as primary.
    if (reply.isMaster)
        receivedIsMasterFromMaster(reply);

    if (_scan->foundUpMaster) {
        _set->updateNodeIfInNodes(reply);
    } else {
        receivedIsMasterBeforeFoundMaster(reply);
        // Held back until a primary's member list confirms the host or the scan ends without one.
        _scan->unconfirmedReplies.push_back(reply);
    }
    _scan->foundUpHost = true;
}

void ReplicaSetMonitor::Refresher::failedHost(const HostAndPort& host) {
    _scan->waitingFor.erase(host);
    // With no answer pending, waiters must run again, since one of them has to take the next host
    // or end the scan.
    if (_scan->waitingFor.empty())
        wakeWaiters(_set.get());
    if (Node* node = _set->findNode(host))
        node->markDown();
}

void ReplicaSetMonitor::Refresher::receivedIsMasterFromMaster(const IsMasterReply& reply) {
    invariant(reply.isMaster);
    // Clears an earlier primary, so that at most one node is marked after the new one is updated.
    for (Node& node : _set->nodes)
        node.isMaster = false;

    // Both sequences are sorted, so comparing them pairwise is enough, and the equal sizes keep
    // the member iterator from passing the end.
    bool viewDiffers = _set->nodes.size() != reply.memberHosts.size();
    if (!viewDiffers) {
        auto member = reply.memberHosts.begin();
        for (const Node& node : _set->nodes) {
            if (node.host != *member++) {
                viewDiffers = true;
                break;
            }
        }
    }
    if (viewDiffers) {
        LOG(2) << "Adjusting nodes in our view of replica set " << _set->name
               << " based on master reply: " << reply.document.toString();
        auto& nodes = _set->nodes;
        // Nodes that remain members keep their state and latency; only departed ones are erased
        // and new ones inserted, both without disturbing the order.
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [&](const Node& node) { return !reply.memberHosts.count(node.host); }),
                    nodes.end());
        for (const HostAndPort& member : reply.memberHosts)
            _set->findOrCreateNode(member);
        // The primary's list replaces the queue, so hosts known only from the old view are no
        // longer contacted. Members already tried are left out.
        _scan->hostsToScan.clear();
        _scan->queueUntriedHosts(reply.memberHosts, _set->random);
        // An answer from a host that is no longer a member shouldn't delay the end of the scan.
        for (auto it = _scan->waitingFor.begin(); it != _scan->waitingFor.end();) {
            if (reply.memberHosts.count(it->first))
                ++it;
            else
                it = _scan->waitingFor.erase(it);
        }
    }

    // Compared separately from nodes, because seedNodes can be out of date even when nodes already
    // matches.
    if (reply.memberHosts != _set->seedNodes) {
        const std::string oldAddress = _set->getServerAddress();
        _set->seedNodes = reply.memberHosts;
        const std::string newAddress = _set->getServerAddress();
        log() << "changing hosts to " << newAddress << " from " << oldAddress;
        ConfigChangeHook hook;
        {
            mutex::Guard hookLock(registry().hookMutex);
            hook = registry().configChangeHook;
        }
        if (hook) {
            // The hook runs on its own thread because the set's mutex is held here and the hook
            // may call back into the monitor. It captures copies, as the set can change or vanish
            // before it runs.
            platform::Thread([hook, name = _set->name, newAddress] { hook(name, newAddress); }).detach();
        }
    }

    // Has to follow the adjustment of nodes: earlier replies now count if their host is among the
    // members and are dropped otherwise.
    for (const IsMasterReply& unconfirmed : _scan->unconfirmedReplies)
        _set->updateNodeIfInNodes(unconfirmed);
    _scan->unconfirmedReplies.clear();

    _scan->foundUpMaster = true;
    _set->lastSeenMaster = reply.host;
}

// Collects leads to a primary from a member that isn't one. reportedHosts is used only once the
// queue is empty and no answer is pending.
void ReplicaSetMonitor::Refresher::receivedIsMasterBeforeFoundMaster(const IsMasterReply& reply) {
    invariant(!reply.isMaster);
    _scan->reportedHosts.insert(reply.memberHosts.begin(), reply.memberHosts.end());
    const HostAndPort& primary = reply.reportedPrimary;
    // A primary that was already tried isn't queued again, or members that keep naming it could
    // keep the scan going forever.
    if (primary.empty() || _scan->triedHosts.count(primary))
        return;
    auto& queue = _scan->hostsToScan;
    // Moving an entry that is already queued, instead of adding another, keeps the queue free of
    // duplicates.
    if (std::find(queue.begin(), queue.end(), primary) != queue.end())
        moveToFront(queue, primary);
    else
        queue.push_front(primary);
}

HostAndPort ReplicaSetMonitor::Refresher::refreshUntilMatches(const ReadPreferenceSetting& criteria) {
    return _refreshUntilMatches(&criteria);
}

void ReplicaSetMonitor::Refresher::refreshFully() {
    // Null criteria are never satisfied early, so the loop runs until the scan ends.
    _refreshUntilMatches(nullptr);
}

namespace {

// One ismaster exchange; an empty reply when it failed. A connection that
// completed the exchange goes back to the pool for the next contact.
BSONObj contactHost(const HostAndPort& host, std::int64_t* latencyMicros) {
    // Called without the set's mutex, because connecting and waiting for the reply can block for
    // long.
    std::unique_ptr<ScopedDbConnection> conn;
    try {
        conn = std::make_unique<ScopedDbConnection>(ConnectionString(host), ReplicaSetMonitor::kCheckTimeoutSeconds);
        bool ignoredIsMaster = false;
        BSONObj reply;
        // Started after the connection is obtained, so the latency covers only the exchange
        // itself.
        const Timer timer;
        conn->connection().isMaster(ignoredIsMaster, &reply);
        *latencyMicros = static_cast<std::int64_t>(timer.micros());
        conn->done();
        return reply.getOwned();
    } catch (const std::exception& e) {
        LOG(1) << "ismaster exchange with " << host.toString() << " failed" << causedBy(e);
        // A connection whose exchange failed may be in an unknown state, so it isn't returned to
        // the pool.
        if (conn)
            conn->discard();
        return BSONObj();
    }
}

}  // namespace

HostAndPort ReplicaSetMonitor::Refresher::_refreshUntilMatches(const ReadPreferenceSetting* criteria) {
    mutex::Guard lk(_set->setMutex);
    while (true) {
        // Tested on every turn, so a thread returns as soon as any thread's answer provides a
        // match. The unfinished scan stays current for others to continue.
        if (criteria) {
            const HostAndPort found = _set->getMatchingHost(*criteria);
            if (!found.empty())
                return found;
        }

        const NextStep step = getNextStep();
        switch (step.step) {
            case NextStep::Done:
                return criteria ? _set->getMatchingHost(*criteria) : HostAndPort();

            case NextStep::Wait: {
                // Waits for a pending answer, but never past the longest an
                // exchange can take: a host whose contacting thread never
                // answers is then given up as failed, so the scan can end.
                const int limitMillis = pendingContactLimitMillis.load();
                // Releases the set's mutex while waiting. No predicate is needed, because every
                // wake-up, even a spurious one, goes back to the top and examines the state again.
                _set->condition.wait_for(lk.underlying(), std::chrono::milliseconds(limitMillis));
                if (_scan == _set->currentScan) {
                    std::vector<HostAndPort> overdue;
                    // Collected first, since failedHost erases from waitingFor and would
                    // invalidate this loop's iterator. Age is counted from when each host was
                    // handed out, not from the start of this wait.
                    for (const auto& [host, handedOut] : _scan->waitingFor) {
                        if (handedOut.millis() >= limitMillis)
                            overdue.push_back(host);
                    }
                    for (const HostAndPort& host : overdue) {
                        warning() << "no ismaster answer from " << host.toString() << " for replica set " << _set->name
                                  << " within " << limitMillis << "ms; marking it down";
                        failedHost(host);
                    }
                }
                continue;
            }

            case NextStep::ContactHost:
                break;
        }

        std::int64_t latencyMicros = -1;
        BSONObj reply;
        {
            // Lets other threads read the state and contact further hosts of the same scan in
            // parallel.
            lk.underlying().unlock();
            // Whatever leaves the exchange, the mutex is held again after it.
            struct Relock {
                std::unique_lock<std::mutex>& lock;
                ~Relock() {
                    lock.lock();
                }
            } relock{lk.underlying()};
            reply = contactHost(step.host, &latencyMicros);
        }

        // The scan ended during the exchange, so this answer is dropped and the current state
        // decides the result.
        if (_scan != _set->currentScan)
            return criteria ? _set->getMatchingHost(*criteria) : HostAndPort();

        // contactHost reports every failure it catches as an empty reply.
        if (reply.isEmpty()) {
            failedHost(step.host);
            continue;
        }
        try {
            receivedIsMaster(step.host, latencyMicros, reply);
        } catch (...) {
            // The answer could not be applied: the host counts as failed, so
            // that no waiter waits for it.
            failedHost(step.host);
            throw;
        }
    }
}

}  // namespace telvo
