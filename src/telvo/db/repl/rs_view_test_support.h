// FakeReplSet: a replica-set object for tests of the replication core, with
// its state, id, oplog position and primary set by the test, and every sync
// source request recorded. ScopedReplSet makes one the process's theReplSet
// for its lifetime and puts the previous one back. For tests only; one
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/repl/rs_view.h"

namespace telvo::unittest {

struct FakeReplSet : ReplSetView {
    MemberState state() override {
        return memberState;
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
    void setLastOpWritten(const OpTime& t, std::int64_t h) override {
        lastWritten = t;
        hash = h;
    }
    BSONObj myConfig() override {
        return config;
    }
    BSONObj memberConfig(int memberId) override {
        return memberId == static_cast<int>(id) ? config : BSONObj();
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

    MemberState memberState = MemberState::kPrimary;
    std::uint32_t id = 0;
    OpTime lastWritten;
    std::int64_t hash = 0;
    std::string primary;
    // This member's configuration document.
    BSONObj config;
    int resyncs = 0;
    // Refuses every sync source request with this message when not empty.
    std::string refuseSyncSource;
    std::vector<std::string> syncSourceRequests;
};

class ScopedReplSet {
public:
    ScopedReplSet() : _previous(theReplSet.exchange(&_replSet)) {}
    ~ScopedReplSet() {
        theReplSet.store(_previous);
    }
    ScopedReplSet(const ScopedReplSet&) = delete;
    ScopedReplSet& operator=(const ScopedReplSet&) = delete;

    FakeReplSet* operator->() {
        return &_replSet;
    }

private:
    FakeReplSet _replSet;
    ReplSetView* const _previous;
};

}  // namespace telvo::unittest
