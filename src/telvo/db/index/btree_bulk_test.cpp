#include "telvo/db/index/btree_bulk.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using Entries = std::vector<std::pair<int, DiskLoc>>;

class BulkTest : public unittest::IndexTest {
protected:
    static BSONObj uniqueSpec(bool dropDups) {
        BSONObjBuilder b;
        b.appendBool("unique", true);
        if (dropDups)
            b.appendBool("dropDups", true);
        return b.obj();
    }

    // Every document through a bulk builder, in the given order.
    std::unique_ptr<IndexAccessMethod> fill(const std::vector<std::size_t>& order) {
        std::unique_ptr<IndexAccessMethod> bulk(access->initiateBulk());
        EXPECT_TRUE(bulk);
        for (std::size_t i : order) {
            long long n = 0;
            EXPECT_TRUE(bulk->insert(locs[i].obj(), locs[i], InsertDeleteOptions(), &n).isOK());
        }
        return bulk;
    }
};

TEST_F(BulkTest, BuilderRefusesAllButInsertAndOnlyEmptyIndexesGetOne) {
    openIndex(pattern("a"), {doc(1, 1)});
    std::unique_ptr<IndexAccessMethod> bulk(access->initiateBulk());
    ASSERT_TRUE(bulk);
    EXPECT_EQ(bulk->initiateBulk(), bulk.get());

    long long n = 0;
    UpdateTicket ticket;
    IndexCursor* cursor = nullptr;
    const Status refusals[] = {
        bulk->remove(locs[0].obj(), locs[0], InsertDeleteOptions(), &n),
        bulk->validateUpdate(locs[0].obj(), locs[0].obj(), locs[0], InsertDeleteOptions(), &ticket),
        bulk->update(ticket, &n),
        bulk->newCursor(&cursor),
        bulk->initializeAsEmpty(),
        bulk->touch(locs[0].obj()),
        bulk->validate(&n),
    };
    for (const Status& s : refusals) {
        EXPECT_EQ(s.code(), ErrorCode::InternalError);
        EXPECT_EQ(s.reason(), "cannot use bulk for this yet");
    }
    EXPECT_TRUE(bulk->insert(locs[0].obj(), locs[0], InsertDeleteOptions(), nullptr).isOK());

    ASSERT_TRUE(insertDoc(0).isOK());
    EXPECT_EQ(access->initiateBulk(), nullptr);
}

TEST_F(BulkTest, CommitBuildsTheTreeInKeyOrderAndMarksMultikey) {
    BSONObjBuilder multi;
    multi.append("_id", 9);
    BSONArrayBuilder values;
    values.append(4);
    values.append(0);
    multi.appendArray("a", values.arr());
    openIndex(pattern("a"), {doc(1, 3), doc(2, 1), multi.obj(), doc(3, 2)});

    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1, 2, 3});
    std::set<DiskLoc> dupsToDrop;
    ASSERT_TRUE(access->commitBulk(bulk.get(), false, &dupsToDrop).isOK());
    EXPECT_TRUE(dupsToDrop.empty());
    EXPECT_TRUE(entry->isMultikey());
    EXPECT_EQ(walk(), (Entries{{0, locs[2]}, {1, locs[1]}, {2, locs[3]}, {3, locs[0]}, {4, locs[2]}}));
}

TEST_F(BulkTest, ManyKeysMakeATreeOfSeveralLevels) {
    constexpr int kDocs = 3000;
    std::vector<BSONObj> docs;
    std::vector<std::size_t> order;
    for (int i = 0; i < kDocs; ++i) {
        docs.push_back(doc(i, (i * 7919) % kDocs));  // every value once, out of order
        order.push_back(i);
    }
    openIndex(pattern("a"), docs);
    std::unique_ptr<IndexAccessMethod> bulk = fill(order);
    ASSERT_TRUE(access->commitBulk(bulk.get(), true, nullptr).isOK());

    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, kDocs);
    const Entries entries = walk();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kDocs));
    for (int i = 0; i < kDocs; ++i)
        ASSERT_EQ(entries[i].first, i);
    EXPECT_FALSE(entry->isMultikey());
}

TEST_F(BulkTest, DropDupsKeepsTheLowestRecordAndReportsTheOthers) {
    openIndex(pattern("a"), {doc(1, 5), doc(2, 5), doc(3, 6), doc(4, 5)}, uniqueSpec(true));
    std::unique_ptr<IndexAccessMethod> bulk = fill({3, 1, 0, 2});
    std::set<DiskLoc> dupsToDrop;
    ASSERT_TRUE(access->commitBulk(bulk.get(), false, &dupsToDrop).isOK());
    EXPECT_EQ(dupsToDrop, (std::set<DiskLoc>{locs[1], locs[3]}));
    EXPECT_EQ(walk(), (Entries{{5, locs[0]}, {6, locs[2]}}));
}

TEST_F(BulkTest, DropDupsWithoutASetSkipsTheDuplicatesSilently) {
    openIndex(pattern("a"), {doc(1, 5), doc(2, 5)}, uniqueSpec(true));
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1});
    ASSERT_TRUE(access->commitBulk(bulk.get(), false, nullptr).isOK());
    EXPECT_EQ(walk(), (Entries{{5, locs[0]}}));
}

TEST_F(BulkTest, DuplicateWithoutDropDupsEndsTheCommitWithTheDuplicateKeyError) {
    openIndex(pattern("a"), {doc(1, 5), doc(2, 5)}, uniqueSpec(false));
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1});
    std::set<DiskLoc> dupsToDrop;
    const auto thrown = unittest::thrownException([&] { (void)access->commitBulk(bulk.get(), false, &dupsToDrop); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 11000);
    EXPECT_NE(thrown->message.find("E11000 duplicate key error index: test.c.$idx  dup key: { : 5 }"),
              std::string::npos)
        << thrown->message;
    EXPECT_TRUE(dupsToDrop.empty());
    // The old root is gone and no new one was installed.
    EXPECT_TRUE(entry->head().isNull());
}

TEST_F(BulkTest, ATooLargeKeyFailsTheBuildWhereWritesAreTaken) {
    openIndex(pattern("a"), {doc(1, 5), BSONObjBuilder().append("_id", 2).append("a", std::string(2000, 'x')).obj()});
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1});
    const auto thrown = unittest::thrownException([&] { (void)access->commitBulk(bulk.get(), false, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 17282);
    EXPECT_EQ(thrown->message.find("Btree::insert: key too large to index, failing test.c.$idx "), 0u)
        << thrown->message;
}

TEST_F(BulkTest, ATooLargeKeyIsLeftOutOfTheBuildOfASecondary) {
    openIndex(pattern("a"), {doc(1, 5), BSONObjBuilder().append("_id", 2).append("a", std::string(2000, 'x')).obj()});
    const unittest::ScopedHook<ReplicationFace, unittest::TakesNoWritesForTest> secondary;
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1});
    ASSERT_TRUE(access->commitBulk(bulk.get(), false, nullptr).isOK());
    EXPECT_EQ(walk(), (Entries{{5, locs[0]}}));
}

TEST_F(BulkTest, AFailedCommitLeavesNoProgressReportRunning) {
    openIndex(pattern("a"), {doc(1, 5), doc(2, 5)}, uniqueSpec(false));
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1});
    CurOp* op = currentClient()->curop();
    const auto thrown = unittest::thrownException([&] { (void)access->commitBulk(bulk.get(), false, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 11000);
    EXPECT_FALSE(op->getProgressMeter().isActive());
    // The operation's next build starts a report of its own.
    EXPECT_FALSE(unittest::thrownException([&] { op->setMessage("next build", "Next Build", 1); }));
    op->setMessage("");
}

TEST_F(BulkTest, CommitRefusesAnIndexThatGotKeysMeanwhile) {
    openIndex(pattern("a"), {doc(1, 5), doc(2, 6)});
    std::unique_ptr<IndexAccessMethod> bulk = fill({0});
    ASSERT_TRUE(insertDoc(1).isOK());
    const Status s = access->commitBulk(bulk.get(), false, nullptr);
    EXPECT_EQ(s.code(), ErrorCode::InternalError);
    EXPECT_EQ(s.reason(), "trying to commit, but has data already");
    EXPECT_EQ(walk(), (Entries{{6, locs[1]}}));
}

TEST_F(BulkTest, VersionZeroSortsByTheOldKeyOrder) {
    BSONObjBuilder spec;
    spec.append("v", 0);
    openIndex(pattern("a", -1), {doc(1, 1), doc(2, 3), doc(3, 2)}, spec.obj());
    std::unique_ptr<IndexAccessMethod> bulk = fill({0, 1, 2});
    ASSERT_TRUE(access->commitBulk(bulk.get(), false, nullptr).isOK());
    EXPECT_EQ(walk(), (Entries{{3, locs[1]}, {2, locs[2]}, {1, locs[0]}}));
}

TEST(ExternalSortComparisonTest, EqualKeysOrderByRecordLocation) {
    BSONObjBuilder one;
    one.append("", 1);
    const BSONObj key = one.obj();
    const Ordering ascending = Ordering::fromKeyPattern(BSONObj());
    const BtreeExternalSortComparisonV0 v0(ascending);
    const BtreeExternalSortComparisonV1 v1(ascending);
    for (const ExternalSortComparison* c : {static_cast<const ExternalSortComparison*>(&v0),
                                            static_cast<const ExternalSortComparison*>(&v1)}) {
        EXPECT_LT(c->compare({key, DiskLoc(0, 500)}, {key, DiskLoc(1, 8)}), 0);
        EXPECT_LT(c->compare({key, DiskLoc(1, 8)}, {key, DiskLoc(1, 16)}), 0);
        EXPECT_EQ(c->compare({key, DiskLoc(1, 8)}, {key, DiskLoc(1, 8)}), 0);
        EXPECT_GT(c->compare({key, DiskLoc(2, 0)}, {key, DiskLoc(1, 16)}), 0);
    }
}

}  // namespace
}  // namespace telvo
