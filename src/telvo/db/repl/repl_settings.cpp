/*
 * Holds the process-wide replication settings and the reason why master/slave replication stopped.
 * Values that change at run time are copied in and out under a mutex, so callers never hold a
 * reference to shared state.
 */
#include "telvo/db/repl/repl_settings.h"

namespace telvo {

ReplSettings replSettings;
std::atomic<bool> replSetEnabled{false};

namespace {
std::mutex replAllDeadMutex;
std::optional<std::string> replAllDeadReason;
}  // namespace

std::string ReplSettings::ourSetName() const {
    const std::string::size_type slash = replSet.find('/');
    // For "rs0/h1:1,h2:2" the slash is at index 3 and the result is "rs0"; a leading slash gives
    // an empty name.
    return slash == std::string::npos ? replSet : replSet.substr(0, slash);
}

std::set<std::string> ReplSettings::discoveredSeeds() const {
    std::lock_guard<std::mutex> lk(_discoveredSeedsMutex);
    return _discoveredSeeds;
}

void ReplSettings::addDiscoveredSeed(const std::string& host) {
    std::lock_guard<std::mutex> lk(_discoveredSeedsMutex);
    _discoveredSeeds.insert(host);
}

void ReplSettings::removeDiscoveredSeed(const std::string& host) {
    std::lock_guard<std::mutex> lk(_discoveredSeedsMutex);
    _discoveredSeeds.erase(host);
}

void ReplSettings::clearDiscoveredSeeds() {
    std::lock_guard<std::mutex> lk(_discoveredSeedsMutex);
    _discoveredSeeds.clear();
}

BSONObj ReplSettings::reconfig() const {
    std::lock_guard<std::mutex> lk(_reconfigMutex);
    return _reconfig;
}

void ReplSettings::setReconfig(const BSONObj& config) {
    std::lock_guard<std::mutex> lk(_reconfigMutex);
    // getOwned makes the stored object independent of a buffer the caller may release.
    _reconfig = config.getOwned();
}

std::optional<std::string> replAllDead() {
    std::lock_guard<std::mutex> lk(replAllDeadMutex);
    return replAllDeadReason;
}

void setReplAllDead(const std::string& reason) {
    std::lock_guard<std::mutex> lk(replAllDeadMutex);
    // A later reason overwrites an earlier one.
    replAllDeadReason = reason;
}

void clearReplAllDead() {
    std::lock_guard<std::mutex> lk(replAllDeadMutex);
    replAllDeadReason.reset();
}

}  // namespace telvo
