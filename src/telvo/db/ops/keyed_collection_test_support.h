// A collection keyed for range tests: documents {_id: i, a: i} with an index
// on "a", so that a range of "a" values is a range of the index, and the
// ids that remain after a removal. For tests only; call from a thread with
// a client, without a lock.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"

namespace telvo::unittest {

// Creates ns with the index "a_1" and {_id: i, a: i} for i in [0, count).
inline void fillKeyedCollection(const std::string& ns, int count) {
    Lock::GlobalWrite lk;
    Client::Context ctx(ns);
    Collection* collection = ctx.db()->createCollection(ns);
    ASSERT_TRUE(collection->getIndexCatalog()
                    ->createIndex(BSONObjBuilder()
                                      .append("ns", ns)
                                      .append("key", BSONObjBuilder().append("a", 1).obj())
                                      .append("name", "a_1")
                                      .obj(),
                                  false, false)
                    .isOK());
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(collection->insertDocument(BSONObjBuilder().append("_id", i).append("a", i).obj(), false).isOK());
}

// The _id values of ns's documents, in the order a collection scan reads
// them.
inline std::vector<int> remainingIds(const std::string& ns) {
    Lock::GlobalWrite lk;
    std::vector<int> ids;
    for (const BSONObj& doc : Helpers::findAllMatching(ns, BSONObj()))
        ids.push_back(doc.getField("_id").numberInt());
    return ids;
}

}  // namespace telvo::unittest
