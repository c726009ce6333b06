// OplogTest: a command fixture for tests of the oplog, its writers and its
// applier, in a process whose initializer graph has run. The replication settings a test changes (master, replSet,
// oplogSize) and the active oplog writer are put back at its end, and the
// databases it opened are closed, which forgets the cached oplog. Helpers
// create an oplog of a small size in either mode and read one back in
// natural order. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo::unittest {

class OplogTest : public CommandTest {
public:
    // The field names of doc, in order, joined by ','.
    static std::string fieldNames(const BSONObj& doc) {
        std::string names;
        for (BSONObjIterator it(doc); it.hasMore();) {
            if (!names.empty())
                names += ',';
            names += it.next().fieldName();
        }
        return names;
    }

protected:
    static constexpr std::int64_t kSmallOplogSize = 1024 * 1024;

    void SetUp() override {
        ASSERT_TRUE(runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        _savedMaster = replSettings.master.load();
        _savedReplSet = replSettings.replSet;
        _savedOplogSize = replSettings.oplogSize;
        _savedWriter = activeOplogWriter();
    }
    void TearDown() override {
        if (_savedWriter == &logOpRS)
            setOplogWriterReplicaSet();
        else if (_savedWriter == &logOpUninitialized)
            setOplogWriterUninitialized();
        else
            setOplogWriterMasterSlave();
        replSettings.master.store(_savedMaster);
        replSettings.replSet = _savedReplSet;
        replSettings.oplogSize = _savedOplogSize;
        CommandTest::TearDown();
    }

    // Replica-set mode with a small "local.oplog.rs", logging through
    // logOpRS.
    void startReplicaSet() {
        replSettings.replSet = "rs0";
        replSettings.oplogSize = kSmallOplogSize;
        createOplog();
        setOplogWriterReplicaSet();
    }
    // A master of master/slave with a small "local.oplog.$main".
    void startMaster() {
        replSettings.replSet.clear();
        replSettings.oplogSize = kSmallOplogSize;
        setOplogWriterMasterSlave();
        replSettings.master.store(true);
        createOplog();
    }

    // The documents of ns in natural order; none when it does not exist.
    static std::vector<BSONObj> documents(const std::string& ns) {
        Lock::GlobalWrite lock;
        Client::Context ctx(ns);
        std::vector<BSONObj> out;
        Collection* const collection = ctx.db()->getCollection(ns);
        if (!collection)
            return out;
        std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            out.push_back(collection->docFor(it->getNext()).getOwned());
        return out;
    }
    // The documents of ns as text, ordered by _id.
    static std::string contentsById(const std::string& ns) {
        std::vector<BSONObj> docs = documents(ns);
        std::sort(docs.begin(), docs.end(), [](const BSONObj& a, const BSONObj& b) {
            return a.getField("_id").woCompare(b.getField("_id"), false) < 0;
        });
        std::string text;
        for (const BSONObj& doc : docs)
            text += doc.toString() + ";";
        return text;
    }
    static std::vector<BSONObj> rsEntries() {
        return documents("local.oplog.rs");
    }
    static std::vector<BSONObj> masterSlaveEntries() {
        return documents("local.oplog.$main");
    }

private:
    bool _savedMaster = false;
    std::string _savedReplSet;
    std::int64_t _savedOplogSize = 0;
    OplogWriter _savedWriter = nullptr;
};

}  // namespace telvo::unittest
