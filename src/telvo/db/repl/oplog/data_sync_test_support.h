// ReplicaSetMemberTest: a fixture for tests of the data-sync side of a
// replica-set member (the fetcher, the sync thread, the sync-source
// feedback): replica-set mode with a small "local.oplog.rs", and a
// replica-set object that the test builds with install and that is
// theReplSet until the test ends, when the earlier object and mode are put
// back. ridDocument makes the {_id: <identity>} document that handshakes
// name a downstream reader by. For tests only; one thread.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"

namespace telvo::unittest {

inline BSONObj ridDocument(const OID& id) {
    BSONObjBuilder b;
    b.append("_id", id);
    return b.obj();
}

class ReplicaSetMemberTest : public OplogTest {
protected:
    void SetUp() override {
        OplogTest::SetUp();
        startReplicaSet();
        _previousEnabled = replSetEnabled.load();
        _previous = theReplSet.load();
        replSetEnabled = true;
    }
    void TearDown() override {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
        replSetEnabled = _previousEnabled;
        OplogTest::TearDown();
    }

    // A set of members (makeReplSet's text), the first this member, as
    // theReplSet; it replaces the test's earlier one.
    ReplSet& install(const std::string& members) {
        rs = makeReplSet(members);
        theReplSet = rs.get();
        registerReplSetView(theReplSet.load());
        return *rs;
    }

    std::unique_ptr<ReplSet> rs;

private:
    bool _previousEnabled = false;
    ReplSetView* _previous = nullptr;
};

}  // namespace telvo::unittest
