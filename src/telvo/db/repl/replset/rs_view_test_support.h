// FakeReplSet: a replica-set object for tests, whose answers are plain
// fields the test sets and which records every sync source request; ScopedReplSet installs one as theReplSet, with
// replica-set mode on, for its lifetime and puts the earlier state back;
// ScopedNode makes the node a master, a slave or a member in a state.
// For tests only; the fields are read and written by the test's thread, the
// state also by others (an atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"

namespace telvo::unittest {

class FakeReplSet : public ReplSetView {
public:
    MemberState state() override {
        return memberState.load();
    }
    std::uint32_t selfId() override {
        return id;
    }
    OpTime lastOpTimeWritten() override {
        return lastWritten;
    }
    std::int64_t lastHash() override {
        return hash;
    }
    void setLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) override {
        lastWritten = lastOpTimeWritten;
        hash = lastHash;
    }
    BSONObj memberConfig(int memberId) override {
        return memberId == static_cast<int>(id) ? self : BSONObj();
    }
    bool resync(std::string&) override {
        ++resyncs;
        return true;
    }
    std::string primaryHostAndPort() override {
        return primary;
    }
    bool setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder&) override {
        syncSourceRequests.push_back(host);
        if (!refuseSyncSource.empty())
            errmsg = refuseSyncSource;
        return refuseSyncSource.empty();
    }
    void fillIsMaster(BSONObjBuilder& result) override {
        result.append("setName", std::string("rs0"));
        result.append("ismaster", state() == MemberState::kPrimary);
        result.append("secondary", state() == MemberState::kSecondary);
    }
    BSONObj myConfig() override {
        return self;
    }
    std::vector<std::string> memberHostnames() override {
        return hosts;
    }
    BSONObj getLastErrorDefaults() override {
        return lastErrorDefaults;
    }
    int getMajority() override {
        return majority;
    }
    std::optional<OpTime> modeRuleLast(const std::string& mode) override {
        for (const auto& [name, last] : modes) {
            if (name == mode)
                return last;
        }
        return std::nullopt;
    }
    OID electionId() override {
        return election;
    }
    bool ghostRecordSlavePosition(const OID& rid, const OpTime& last) override {
        ghostRecorded.emplace_back(rid, last);
        return ghostKnowsMembers;
    }
    void forwardPosition(const OID& rid, const OpTime& last) override {
        forwarded.emplace_back(rid, last);
    }
    void percolateSlavePosition(const BSONObj& rid, int memberId) override {
        percolated.emplace_back(rid.getOwned(), memberId);
    }
    int configMemberCount() override {
        return memberCount;
    }
    OpTime lastOtherOpTime() override {
        return lastOther;
    }
    void stepDown(int seconds) override {
        steppedDownFor = seconds;
    }
    int indexPrefetchConfig() override {
        return prefetchConfig.load();
    }
    void setIndexPrefetchConfig(int config) override {
        prefetchConfig = config;
    }

    std::atomic<MemberState> memberState{MemberState::kPrimary};
    std::uint32_t id = 0;
    OpTime lastWritten;
    std::int64_t hash = 0;
    std::string primary;
    int resyncs = 0;
    // Refuses every sync source request with this message when not empty.
    std::string refuseSyncSource;
    std::vector<std::string> syncSourceRequests;
    BSONObj self = fromjson("{_id: 0, host: 'self:27017'}");
    std::vector<std::string> hosts{"self:27017", "other:27017"};
    BSONObj lastErrorDefaults;
    int majority = 2;
    std::vector<std::pair<std::string, OpTime>> modes;
    OID election;
    bool ghostKnowsMembers = true;
    std::vector<std::pair<OID, OpTime>> ghostRecorded;
    std::vector<std::pair<OID, OpTime>> forwarded;
    std::vector<std::pair<BSONObj, int>> percolated;
    int memberCount = 3;
    OpTime lastOther;
    int steppedDownFor = -1;
    std::atomic<int> prefetchConfig{2};
};

// Replica-set mode for a test: replSetEnabled set and, unless withObject is
// false, a FakeReplSet as theReplSet.
class ScopedReplSet {
public:
    explicit ScopedReplSet(bool withObject = true)
        : _previousEnabled(replSetEnabled.load()), _previous(theReplSet.load()) {
        replSetEnabled = true;
        theReplSet = withObject ? &_replSet : nullptr;
        registerReplSetView(theReplSet.load());
    }
    ScopedReplSet(const ScopedReplSet&) = delete;
    ScopedReplSet& operator=(const ScopedReplSet&) = delete;
    ~ScopedReplSet() {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
        replSetEnabled = _previousEnabled;
    }

    FakeReplSet* operator->() {
        return &_replSet;
    }

private:
    const bool _previousEnabled;
    ReplSetView* const _previous;
    FakeReplSet _replSet;
};

// Master/slave settings for a test, put back at its end, when replAllDead is
// cleared too.
class ScopedMasterSlaveSettings {
public:
    ScopedMasterSlaveSettings(ReplSettings::SlaveTypes slave, bool master)
        : _slave(replSettings.slave), _master(replSettings.master.load()) {
        replSettings.slave = slave;
        replSettings.master = master;
    }
    ScopedMasterSlaveSettings(const ScopedMasterSlaveSettings&) = delete;
    ScopedMasterSlaveSettings& operator=(const ScopedMasterSlaveSettings&) = delete;
    ~ScopedMasterSlaveSettings() {
        replSettings.slave = _slave;
        replSettings.master = _master;
        clearReplAllDead();
    }

private:
    const ReplSettings::SlaveTypes _slave;
    const bool _master;
};

// What a test makes of this node, for the life of a ScopedNode.
enum class Node {
    kStandalone,
    kMaster,
    kSlave,
    kDeadSlave,        // a slave whose replication from every source stopped
    kDeadMasterSlave,  // the same with logging on
    kStartingMember,   // replica-set mode before the replica-set object exists
    kPrimary,
    kSecondary,
    kRecovering,
};

class ScopedNode {
public:
    explicit ScopedNode(Node node) {
        switch (node) {
            case Node::kStandalone:
                break;
            case Node::kMaster:
                _settings.emplace(ReplSettings::NotSlave, true);
                break;
            case Node::kSlave:
                _settings.emplace(ReplSettings::SimpleSlave, false);
                break;
            case Node::kDeadSlave:
            case Node::kDeadMasterSlave:
                _settings.emplace(ReplSettings::SimpleSlave, node == Node::kDeadMasterSlave);
                setReplAllDead("data too stale halted replication");
                break;
            case Node::kStartingMember:
                _replSet.emplace(false);
                break;
            case Node::kPrimary:
            case Node::kSecondary:
            case Node::kRecovering:
                _replSet.emplace(true);
                (*_replSet)->memberState = node == Node::kPrimary     ? MemberState::kPrimary
                                           : node == Node::kSecondary ? MemberState::kSecondary
                                                                      : MemberState::kRecovering;
                break;
        }
    }

private:
    std::optional<ScopedMasterSlaveSettings> _settings;
    std::optional<ScopedReplSet> _replSet;
};

}  // namespace telvo::unittest
