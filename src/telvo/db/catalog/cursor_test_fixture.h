// CursorTest: a database fixture with one collection, "test.c", and a
// recording runner for parking in client cursors, so that tests can watch
// which notices and kills reach a cursor. For tests only; one thread unless
// a test says otherwise.
#pragma once

#include <string>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/runner.h"

namespace telvo::unittest {

// Produces nothing; remembers the notices it gets and forgets its
// collection when killed, as a real runner does.
class RecordingRunner : public Runner {
public:
    RecordingRunner(std::string ns, Collection* collection) : _ns(std::move(ns)), _collection(collection) {}

    void setYieldPolicy(YieldPolicy) override {}
    RunnerState getNext(BSONObj*, DiskLoc*) override {
        return _killed ? RUNNER_DEAD : RUNNER_EOF;
    }
    bool isEOF() override {
        return true;
    }
    void invalidate(const DiskLoc& dl, InvalidationType type) override {
        notices.push_back({dl, type});
    }
    void kill() override {
        _killed = true;
        _collection = nullptr;
    }
    void saveState() override {}
    bool restoreState() override {
        return !_killed;
    }
    const std::string& ns() override {
        return _ns;
    }
    Collection* collection() override {
        return _collection;
    }
    Status getInfo(TypeExplain**, PlanInfo**) const override {
        return Status::OK();
    }

    bool killed() const {
        return _killed;
    }

    struct Notice {
        DiskLoc loc;
        InvalidationType type;
    };
    std::vector<Notice> notices;

private:
    const std::string _ns;
    Collection* _collection;
    bool _killed = false;
};

class CursorTest : public DatabaseTest {
protected:
    static constexpr const char* kNs = "test.c";

    void SetUp() override {
        DatabaseTest::SetUp();
        appendDocuments(kNs, {idDocument(1), idDocument(2)});
    }

    // The collection object; the caller holds a lock on the database.
    static Collection* collection(const std::string& ns = kNs) {
        Client::Context ctx(ns);
        return ctx.db()->getCollection(ns);
    }

    // A cursor with a recording runner, opened under the database's read
    // lock; the cursor belongs to the collection's cache from now on.
    static ClientCursor* openCursor(int queryOptions = 0, RecordingRunner** runnerOut = nullptr) {
        Lock::DBRead lk(kNs);
        Collection* c = collection();
        auto* runner = new RecordingRunner(kNs, c);
        if (runnerOut)
            *runnerOut = runner;
        return new ClientCursor(c, runner, queryOptions, BSONObj());
    }

    // Drops the collection object, as a drop or close of the collection
    // does; the next lookup builds a new one with a new cursor cache.
    static void dropCollectionObject() {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        ctx.db()->_clearCollectionCache(kNs);
    }
};

}  // namespace telvo::unittest
