// The inside of a replica-set monitor: the set state that the monitor and
// its refreshes share, the member records, one scan, and a parsed ismaster
// reply. Every field of SetState but name, and every field of a ScanState,
// is read and written with the set's setMutex held. Included by the monitor
// and its tests only.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/timer.h"

namespace telvo {

// One answer to ismaster, parsed. A reply that is not ok carries only host
// and latencyMicros.
struct ReplicaSetMonitor::IsMasterReply {
    IsMasterReply() = default;
    // Parses the reply; a malformed one (a member that is not a host text)
    // is not ok and is logged with its host.
    IsMasterReply(const HostAndPort& host, std::int64_t latencyMicros, const BSONObj& reply)
        : host(host), latencyMicros(latencyMicros) {
        parse(reply);
    }

    // Sets every field from the reply; ok stays false for an unusable one.
    void parse(const BSONObj& reply);

    bool ok = false;
    BSONObj document;
    std::string setName;
    bool isMaster = false;
    bool secondary = false;
    bool hidden = false;
    HostAndPort reportedPrimary;
    std::set<HostAndPort> memberHosts;  // "hosts" and "passives"
    BSONObj tags;
    HostAndPort host;
    std::int64_t latencyMicros = -1;  // negative: unknown
};

struct ReplicaSetMonitor::Node {
    explicit Node(const HostAndPort& host) : host(host) {}

    void markDown() {
        isUp = false;
        isMaster = false;
    }

    // Whether every pair of the tag document is among the node's tags.
    bool matchesTag(const BSONObj& tag) const;

    // Applies an ok reply from this node's host.
    void update(const IsMasterReply& reply);

    HostAndPort host;
    bool isUp = false;
    bool isMaster = false;
    std::int64_t latencyMicros = kUnknownLatency;
    BSONObj tags;  // owned
};

struct ReplicaSetMonitor::ScanState {
    bool foundUpMaster = false;
    bool foundUpHost = false;
    std::deque<HostAndPort> hostsToScan;
    std::set<HostAndPort> reportedHosts;
    // Each host handed out and not answered yet, timed from its hand-out.
    std::map<HostAndPort, Timer> waitingFor;
    std::set<HostAndPort> triedHosts;
    std::vector<IsMasterReply> unconfirmedReplies;

    // Appends the hosts not tried yet and shuffles the queue, which must be
    // empty.
    void queueUntriedHosts(const std::set<HostAndPort>& hosts, PseudoRandom& random);
};

struct ReplicaSetMonitor::SetState {
    SetState(const std::string& name, const std::set<HostAndPort>& seeds);

    // A host for the criteria, or empty.
    HostAndPort getMatchingHost(const ReadPreferenceSetting& criteria);
    Node* findNode(const HostAndPort& host);
    // The node, inserted in host order when new; invalidates other node
    // pointers.
    Node* findOrCreateNode(const HostAndPort& host);
    void updateNodeIfInNodes(const IsMasterReply& reply);
    std::string getServerAddress() const;
    // The statistics array "hosts" (see ReplicaSetMonitor::appendInfo).
    void appendInfo(BSONObjBuilder& builder) const;
    // Aborts the process when a consistency rule of the state is broken.
    void checkInvariants() const;

    mutex setMutex{"ReplicaSetMonitor::SetState"};
    std::condition_variable condition;
    const std::string name;
    int consecutiveDownScans = 0;
    std::set<HostAndPort> seedNodes;
    HostAndPort lastSeenMaster;
    std::vector<Node> nodes;  // strictly ascending by host
    ScanStatePtr currentScan;
    std::int64_t localThresholdMicros;
    PseudoRandom random;
    int selectionCounter = 0;
};

}  // namespace telvo
