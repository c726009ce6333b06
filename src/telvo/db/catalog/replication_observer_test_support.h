// RecordingReplication: a replication observer for tests that keeps every
// oplog entry it is asked to write, with owned copies of the documents.
// Install it with ScopedHook<ReplicationObserver, RecordingReplication>.
// For tests only; one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/replication_observer.h"

namespace telvo::unittest {

struct RecordingReplication : ReplicationObserver {
    struct Entry {
        std::string op;
        std::string ns;
        BSONObj obj;
        bool hasO2;
        std::optional<bool> b;
        bool fromMigrate;
        // The selection of an update (empty without one) and the document
        // after it (empty when not given).
        BSONObj o2;
        BSONObj fullObj;
    };

    void logOp(const char* op,
               const char* ns,
               const BSONObj& obj,
               const BSONObj* o2,
               bool* b,
               bool fromMigrate,
               const BSONObj* fullObj) override {
        entries.push_back({op, ns, obj.getOwned(), o2 != nullptr, b ? std::optional<bool>(*b) : std::nullopt,
                           fromMigrate, o2 ? o2->getOwned() : BSONObj(), fullObj ? fullObj->getOwned() : BSONObj()});
    }

    std::vector<Entry> entries;
};

}  // namespace telvo::unittest
