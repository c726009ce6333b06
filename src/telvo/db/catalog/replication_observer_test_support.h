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
    };

    void logOp(const char* op,
               const char* ns,
               const BSONObj& obj,
               const BSONObj* o2,
               bool* b,
               bool fromMigrate,
               const BSONObj* fullObj) override {
        (void)fullObj;
        entries.push_back({op, ns, obj.getOwned(), o2 != nullptr, b ? std::optional<bool>(*b) : std::nullopt,
                           fromMigrate});
    }

    std::vector<Entry> entries;
};

}  // namespace telvo::unittest
