// Update execution against the indexes of its collection: after every kind
// of write each index holds exactly the keys of the documents, and a
// multi-update changes each matching document once, whatever its change
// does to the scan that finds the documents.
#include "telvo/db/ops/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/index_cursor.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/key_set.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/ops/update_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

class UpdateIndexTest : public unittest::UpdateTest {
protected:
    // "<key> @ <location>" for every entry the index holds, sorted. The
    // index is ascending on every field.
    static std::vector<std::string> indexEntries(IndexAccessMethod* access, int numFields) {
        IndexCursor* raw = nullptr;
        EXPECT_TRUE(access->newCursor(&raw).isOK());
        const std::unique_ptr<IndexCursor> cursor(raw);
        EXPECT_TRUE(cursor->setOptions(CursorOptions()).isOK());
        BSONObjBuilder start;
        for (int i = 0; i < numFields; ++i)
            start.appendMinKey("");
        EXPECT_TRUE(cursor->seek(start.obj()).isOK());
        std::vector<std::string> entries;
        for (; !cursor->isEOF(); cursor->next())
            entries.push_back(cursor->getKey().toString() + " @ " + cursor->getValue().toString());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // The same form computed from the documents of the collection.
    std::vector<std::string> expectedEntries(BtreeBasedAccessMethod* access) {
        std::vector<std::string> entries;
        std::unique_ptr<CollectionIterator> it(collection()->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF()) {
            const DiskLoc loc = it->getNext();
            KeySet keys;
            access->getKeys(collection()->docFor(loc), &keys);
            for (const BSONObj& key : keys)
                entries.push_back(key.toString() + " @ " + loc.toString());
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Every index of the collection holds exactly the keys computed from
    // every document.
    void expectIndexesMatchDocuments(const std::string& after) {
        IndexCatalog::IndexIterator it = collection()->getIndexCatalog()->getIndexIterator(true);
        while (it.more()) {
            const IndexDescriptor* descriptor = it.next();
            auto* access = static_cast<BtreeBasedAccessMethod*>(it.accessMethodOfLast(descriptor));
            EXPECT_EQ(indexEntries(access, descriptor->keyPattern().nFields()), expectedEntries(access))
                << "index " << descriptor->keyPattern().toString() << " after " << after;
        }
    }
};

TEST_F(UpdateIndexTest, EveryKindOfWriteKeepsEveryIndexConsistent) {
    addIndex(DOC("a" << 1));
    addIndex(DOC("b.c" << 1));
    addIndex(DOC("tags" << 1));
    addIndex(DOC("a" << 1 << "s" << 1));
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        insert(fromjson("{_id: " + n + ", a: " + n + ", b: {c: " + n + "}, tags: [" + n + ", " + std::to_string(i + 1) + "], n: " +
                        n + ", s: 'x'}"));
    }

    const std::string longText(300, 'y');
    const struct {
        BSONObj query;
        BSONObj update;
        unittest::UpdateFlags flags;
        long long modified;
    } cases[] = {
        {DOC("_id" << 0), DOC("$inc" << DOC("n" << 1)), {}, 1},
        {DOC("_id" << 1), DOC("$set" << DOC("s" << longText)), {}, 1},
        {DOC("_id" << 2), DOC("$inc" << DOC("a" << 100)), {}, 1},
        {DOC("_id" << 3), DOC("$set" << DOC("b.c" << 33 << "s" << longText)), {}, 1},
        // Documents 2 (a: 102) and 5 to 9.
        {DOC("a" << DOC("$gte" << 5)), DOC("$inc" << DOC("a" << 1)), {.multi = true}, 6},
        {DOC("a" << DOC("$lt" << 5)), DOC("$set" << DOC("t" << longText)), {.multi = true}, 4},
        {DOC("_id" << 6), DOC("$unset" << DOC("a" << 1)), {}, 1},
        {DOC("_id" << 7), DOC("$push" << DOC("tags" << 99)), {}, 1},
        {DOC("_id" << 8), fromjson("{a: -8, tags: [1]}"), {}, 1},
        {DOC("_id" << 9), DOC("$inc" << DOC("a" << 1)), {.withLifecycle = false}, 1},
        {DOC("_id" << 9), DOC("$set" << DOC("s" << "z")), {.withLifecycle = false}, 1},
        {DOC("_id" << 20), fromjson("{$set: {a: 20, tags: [2, 3]}}"), {.upsert = true}, 1},
    };
    for (const auto& c : cases) {
        const std::string what = c.query.toString() + " " + c.update.toString();
        EXPECT_EQ(run(c.query, c.update, c.flags).numDocsModified, c.modified) << what;
        expectIndexesMatchDocuments(what);
    }
    EXPECT_EQ(collection()->numRecords(), 11);
}

// The scan of the index on a meets every document again at its new key;
// each is changed once all the same.
TEST_F(UpdateIndexTest, AMultiIncOfTheScannedIndexFieldChangesEachDocumentOnce) {
    constexpr int kDocuments = 50;
    addIndex(DOC("a" << 1));
    for (int i = 1; i <= kDocuments; ++i)
        insert(DOC("_id" << i << "a" << i));

    // Bounded, so that a run that met a document again would still end.
    const BSONObj query = DOC("a" << DOC("$gte" << 1 << "$lte" << kDocuments));
    std::unique_ptr<CanonicalQuery> hinted;
    ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, query, BSONObj(), BSONObj(), 0, 0, DOC("a" << 1), &hinted).isOK());
    const UpdateResult result = runParsed(query, fromjson("{$inc: {a: 10}}"), {.multi = true}, hinted.release());
    EXPECT_EQ(result.numMatched, kDocuments);
    EXPECT_EQ(result.numDocsModified, kDocuments);
    for (const BSONObj& doc : documents())
        EXPECT_EQ(doc.getField("a").numberInt(), doc.getField("_id").numberInt() + 10) << doc.toString();
    expectIndexesMatchDocuments("the multi-update");
}

// A run without a lifecycle takes the indexed paths from the collection: a
// change of an indexed int that would fit in place goes through the
// indexes.
TEST_F(UpdateIndexTest, WithoutALifecycleAnIndexedFieldIsNeverWrittenInPlace) {
    addIndex(DOC("a" << 1));
    insert(DOC("_id" << 1 << "a" << 1 << "n" << 1));
    run("{_id: 1}", "{$inc: {a: 1}}", {.withLifecycle = false});
    EXPECT_FALSE(debug.fastmod);
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 2, n: 1 } ");
    expectIndexesMatchDocuments("$inc of a");

    run("{_id: 1}", "{$inc: {n: 1}}", {.withLifecycle = false});
    EXPECT_TRUE(debug.fastmod);
    expectIndexesMatchDocuments("$inc of n");
}

// A client queued for the lock before a multi-update starts drops the
// collection when the update yields to it.
class UpdateYieldTest : public UpdateIndexTest {
protected:
    std::atomic<bool> dropped{false};
    // Declared last, so that it is joined (after the fixture gave its lock
    // back) before the flag goes.
    std::optional<unittest::ClientThread> dropper;
};

TEST_F(UpdateYieldTest, ACollectionDroppedDuringAYieldEndsTheUpdate) {
    constexpr int kDocuments = 600;
    for (int i = 0; i < kDocuments; ++i)
        insert(DOC("_id" << i << "a" << i));
    dropper.emplace([this] {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        dropped = ctx.db()->dropCollection(kNs).isOK();
    });
    ASSERT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));

    const auto thrown = thrownException([&] { run("{a: {$gte: 0}}", "{$inc: {n: 1}}", {.multi = true}); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, ErrorCode::IllegalOperation);
    EXPECT_EQ(thrown->message, "Collection changed during the Update: ok? old: 0 new:0");
    EXPECT_TRUE(dropper->finishes());
    dropper->rethrow();
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(db()->getCollection(kNs), nullptr);
}

}  // namespace
}  // namespace telvo
