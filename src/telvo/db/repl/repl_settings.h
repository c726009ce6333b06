// The process's replication settings (replSettings), filled by a server
// program from its command line before it calls startReplication and only
// read afterwards, except for the few fields marked below, which threads of
// replication change while others read them. A process that fills none of
// them replicates nothing: no oplog is written and every read is allowed.
//
// Next to the record stand the process-wide flags replSetEnabled (replica-set
// mode was requested and started) and replAllDead (why master/slave
// replication from every source has stopped).
//
// Thread-safety: the plain fields are written before replication starts and
// read-only afterwards; master, fastsync and pretouch are atomics; discoveredSeeds and
// reconfig are read and written only through their accessors, which take
// their own mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class ReplSettings {
public:
    enum SlaveTypes : std::int32_t {
        NotSlave = 0,
        SimpleSlave = 1,
    };

    SlaveTypes slave = NotSlave;
    // Logging to the oplog is on: a master/slave master, and every replica-set
    // member. Changed by the oplog writer's switches and the master thread.
    std::atomic<bool> master{false};
    // Replica-set initial sync skips the clone of the databases; a
    // master/slave start-up waits while it is set, until the slave thread
    // clears it after its first load of the sources.
    std::atomic<bool> fastsync{false};
    bool autoresync = false;
    std::int32_t slavedelay = 0;  // seconds
    std::int64_t oplogSize = 0;   // bytes; 0 selects the default rule
    std::string source;           // master/slave: the master's host
    std::string only;             // master/slave: replicate only this database
    // 0: no pretouch step; otherwise its size. Read by the slave thread.
    std::atomic<std::int32_t> pretouch{0};
    // The set name, optionally followed by '/' and a comma-separated seed
    // list; replica-set mode when not empty.
    std::string replSet;
    std::string rsIndexPrefetch;

    bool usingReplSets() const {
        return !replSet.empty();
    }
    // replSet up to its first '/', or all of it.
    std::string ourSetName() const;

    // Hosts learned at run time from other members' heartbeats.
    std::set<std::string> discoveredSeeds() const;
    void addDiscoveredSeed(const std::string& host);
    void removeDiscoveredSeed(const std::string& host);
    void clearDiscoveredSeeds();

    // A forced configuration waiting to be loaded by the replica set; empty
    // when none waits.
    BSONObj reconfig() const;
    void setReconfig(const BSONObj& config);

private:
    mutable std::mutex _discoveredSeedsMutex;  // "ReplSettings::discoveredSeeds"
    std::set<std::string> _discoveredSeeds;
    mutable std::mutex _reconfigMutex;
    BSONObj _reconfig;
};

extern ReplSettings replSettings;

// Set once by startReplication when replica-set mode starts; never cleared.
extern std::atomic<bool> replSetEnabled;

// Why replication from every master/slave source has stopped; none while it
// runs. Set by the slave thread, cleared by the resync command.
std::optional<std::string> replAllDead();
void setReplAllDead(const std::string& reason);
void clearReplAllDead();

}  // namespace telvo
