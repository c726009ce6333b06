// InstalledReplSet: a replica-set object made by makeReplSet, installed as
// theReplSet with replica-set mode on for its lifetime; the earlier object
// and mode are put back at its end. FakeDataSync and FakeFeedback are
// services to register on it. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_services.h"
#include "telvo/db/repl/replset/rs_test_support.h"

namespace telvo::unittest {

inline bool hasField(const BSONObj& obj, const char* name) {
    return !obj.getField(name).eoo();
}

class InstalledReplSet {
public:
    explicit InstalledReplSet(const std::string& members, std::size_t selfIndex = 0)
        : _replSet(makeReplSet(members, selfIndex)),
          _previousEnabled(replSetEnabled.load()),
          _previous(theReplSet.load()) {
        replSetEnabled = true;
        theReplSet = _replSet.get();
        registerReplSetView(theReplSet.load());
    }
    InstalledReplSet(const InstalledReplSet&) = delete;
    InstalledReplSet& operator=(const InstalledReplSet&) = delete;
    ~InstalledReplSet() {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
        replSetEnabled = _previousEnabled;
    }

    ReplSet* operator->() const {
        return _replSet.get();
    }
    ReplSet& operator*() const {
        return *_replSet;
    }
    // The record of the member with that id (the own one included).
    Member& member(unsigned id) const {
        Member* const m = _replSet->findById(id);
        EXPECT_NE(nullptr, m) << id;
        return *m;
    }
    HeartbeatInfo& heartbeat(unsigned id) const {
        return member(id).hbinfoForUpdate();
    }

private:
    std::unique_ptr<ReplSet> _replSet;
    const bool _previousEnabled;
    ReplSetView* const _previous;
};

// Data-sync threads that never run, reading from target.
class FakeDataSync : public DataSyncThreads {
public:
    void startThreads() override {}
    const Member* getSyncTarget() override {
        return target;
    }
    const Member* target = nullptr;
};

// A sync-source feedback that counts the handshake forwardings it was asked
// for.
class FakeFeedback : public SyncSourceFeedbackChannel {
public:
    void associateMember(const BSONObj&, int) override {}
    void forwardPosition(const OID&, const OpTime&) override {}
    bool upstreamSupportsUpdatePosition() override {
        return upstreamSupports;
    }
    void requestHandshakeForwarding() override {
        ++handshakeForwardings;
    }
    bool upstreamSupports = true;
    int handshakeForwardings = 0;
};

}  // namespace telvo::unittest
