/*
 * Exercises the record store through inserts and deletions, then checks the raw structures left
 * behind: record headers, extent headers, the namespace's entry and the deleted lists. Plain-store
 * tests call open() first, which points `details` and `store` at one fresh namespace, then
 * insert() and deleteRecord(), and follow a DiskLoc back to memory through extentOf() and rec().
 * Two tests snapshot bytes to prove that the other deletion calls write exactly what the plain one
 * writes. The death tests damage a link and expect the process to end, and the last test reaches a
 * store through a real Database and Collection.
 */
#include "telvo/db/structure/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// Keeps one store open at a time. Calling open() again replaces both `details` and `store`, so a
// DiskLoc or header pointer from the earlier namespace should not be mixed with the new store.
class RecordStoreTest : public unittest::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // The namespace entry has to exist before details() can look it up, and the free list is
        // set up here so that it is in place before a test opens a store.
        index->add_ns("test.$freelist", DiskLoc(), false);
        extents->initFreeList(index->details("test.$freelist"));
    }

    // A simple store over a new namespace.
    SimpleRecordStoreV1& open(const std::string& ns, bool isSystemIndexes = false) {
        // The store is given the same entry that `details` points to, so a flag a test sets
        // through `details` after open() governs the inserts that follow.
        index->add_ns(ns, DiskLoc(), false);
        details = index->details(ns);
        store = std::make_unique<SimpleRecordStoreV1>(ns, details, extents.get(), isSystemIndexes);
        return *store;
    }

    // Inserts `length` bytes of `fill`.
    DiskLoc insert(int length, char fill = 'x') {
        const std::string data(length, fill);
        // The last argument is 0 in these inserts; the quota test passes 1 to have growth refused.
        const StatusWith<DiskLoc> loc = store->insertRecord(data.data(), length, 0);
        // EXPECT and not ASSERT, because a fatal gtest assertion returns void and cannot be used
        // in a function that returns a value.
        EXPECT_TRUE(loc.isOK()) << loc.getStatus().toString();
        return loc.getValue();
    }

    Extent* extentOf(const DiskLoc& loc) {
        return extents->extentFor(loc);
    }
    Record* rec(const DiskLoc& loc) {
        return extents->recordFor(loc);
    }

    // Entry of the namespace opened last; null until open() has run.
    NamespaceDetails* details = nullptr;
    std::unique_ptr<SimpleRecordStoreV1> store;
};

TEST_F(RecordStoreTest, RecordsAreAppendedToTheirExtentsChain) {
    open("test.c");
    const DiskLoc first = insert(1000);
    Extent* e = extentOf(first);
    EXPECT_EQ(details->firstExtent(), e->myLoc);
    EXPECT_EQ(e->firstRecord, first);
    EXPECT_EQ(e->lastRecord, first);
    // An offset of -1 marks the end of the chain in either direction, so a lone record has it on
    // both sides.
    EXPECT_EQ(rec(first)->prevOfs(), -1);
    EXPECT_EQ(rec(first)->nextOfs(), -1);
    EXPECT_EQ(std::string(rec(first)->data(), 1000), std::string(1000, 'x'));

    // This record keeps the chain from becoming empty when the first one is deleted, so the reused
    // space has an existing end to be linked to.
    const DiskLoc second = insert(50);
    EXPECT_GT(second.getOfs(), first.getOfs());
    EXPECT_EQ(rec(first)->nextOfs(), second.getOfs());
    EXPECT_EQ(rec(second)->prevOfs(), first.getOfs());
    EXPECT_EQ(e->lastRecord, second);

    // The first record's space is reused, yet the new record joins the end
    // of the chain.
    store->deleteRecord(first);
    EXPECT_EQ(e->firstRecord, second);
    EXPECT_EQ(rec(second)->prevOfs(), -1);
    const DiskLoc third = insert(1000, 'y');
    EXPECT_EQ(third, first);
    EXPECT_EQ(e->firstRecord, second);
    EXPECT_EQ(e->lastRecord, third);
    // Chain order is now insertion order and no longer offset order: the third record follows the
    // second although it lies at the lower offset.
    EXPECT_EQ(rec(second)->nextOfs(), third.getOfs());
    EXPECT_EQ(rec(third)->prevOfs(), second.getOfs());
    EXPECT_EQ(rec(third)->nextOfs(), -1);

    // Deleting the last record moves the end back; the only one, both ends.
    store->deleteRecord(third);
    EXPECT_EQ(e->lastRecord, second);
    EXPECT_EQ(rec(second)->nextOfs(), -1);
    store->deleteRecord(second);
    EXPECT_TRUE(e->firstRecord.isNull());
    EXPECT_TRUE(e->lastRecord.isNull());
    EXPECT_EQ(details->numRecords(), 0);
    EXPECT_EQ(details->dataSize(), 0);
}

// Deleting "the extent's first record" by a reference to the extent's own
// field: the field changes during the delete, yet that record is the one
// freed and the chain stays whole.
TEST_F(RecordStoreTest, DeletingThroughAReferenceToTheExtentHeaderFreesThatRecord) {
    open("test.c");
    const DiskLoc first = insert(100);
    const DiskLoc second = insert(100);
    const DiskLoc third = insert(100);
    Extent* e = extentOf(first);

    // The argument aliases the field that the unlinking step overwrites with the second record's
    // location. A deletion that read its argument again after that step would go on to free the
    // second record.
    store->deleteRecord(e->firstRecord);
    EXPECT_EQ(e->firstRecord, second);
    EXPECT_EQ(rec(second)->prevOfs(), -1);
    EXPECT_EQ(rec(second)->nextOfs(), third.getOfs());
    // The freed space is the first record's, not the live second one's.
    EXPECT_EQ(insert(100, 'z'), first);
    // Had the second record's space been handed out instead, the 'z' fill would show here in place
    // of 'x'.
    EXPECT_EQ(std::string(rec(second)->data(), 100), std::string(100, 'x'));
    // Three inserts, one deletion and one more insert: 3 - 1 + 1 = 3.
    EXPECT_EQ(details->numRecords(), 3);
}

// A record between two others: each neighbour is linked to the other, and
// the freed space is the middle one's.
TEST_F(RecordStoreTest, DeletingAMiddleRecordLinksItsNeighbours) {
    open("test.c");
    const DiskLoc first = insert(100);
    const DiskLoc middle = insert(100, 'm');
    const DiskLoc last = insert(100);
    Extent* e = extentOf(first);

    store->deleteRecord(middle);
    EXPECT_EQ(e->firstRecord, first);
    EXPECT_EQ(e->lastRecord, last);
    EXPECT_EQ(rec(first)->nextOfs(), last.getOfs());
    EXPECT_EQ(rec(last)->prevOfs(), first.getOfs());
    EXPECT_EQ(details->numRecords(), 2);
    // An insert of the same length takes the freed space, which shows that the middle record was
    // the one released. It is then linked after `last`, not back between its old neighbours.
    EXPECT_EQ(insert(100, 'z'), middle);
    EXPECT_EQ(rec(last)->nextOfs(), middle.getOfs());
}

// A deletion handed a value that resolves locations (the capped
// allocation's) against the plain one, from the same bytes: the data file
// and the namespace's entry end alike, whether the value was made over the
// store's extent manager, has resolved into its file already, or is not
// over it (and so is not used).
TEST_F(RecordStoreTest, DeletionsThroughAGivenValueWriteThePlainDeletionsBytes) {
    open("test.c");
    std::vector<DiskLoc> locs;
    // Lengths run from 100 to 300 in steps of 40 and each record has its own fill, so freeing or
    // linking the wrong one would leave different bytes.
    for (int i = 0; i < 6; ++i)
        locs.push_back(insert(100 + 40 * i, static_cast<char>('a' + i)));
    // The snapshot takes in the whole mapped file, so a stray write outside the records' own
    // extent would be noticed too.
    DataFile* const file = extents->getFile(locs[0].a());
    char* const fileStart = reinterpret_cast<char*>(file->header());
    const std::size_t fileLength = file->mappedFile().length();
    char* const entry = reinterpret_cast<char*>(details);
    // File bytes come first and the namespace's entry after them; restore() splits the string at
    // fileLength and depends on that order.
    const auto bytes = [&] {
        return std::string(fileStart, fileLength) + std::string(entry, sizeof(NamespaceDetails));
    };
    // Copies back in place, so the store, `details` and the recorded locations keep pointing at
    // valid memory and the six records are live again.
    const auto restore = [&](const std::string& saved) {
        std::memcpy(fileStart, saved.data(), fileLength);
        std::memcpy(entry, saved.data() + fileLength, sizeof(NamespaceDetails));
    };
    // Returns the state after the last deletion. The deleting call is a parameter, so the four
    // variants run through the same loop.
    const auto deleteInOrder = [&](const std::vector<int>& order, auto deleteOne) {
        for (const int i : order)
            deleteOne(locs[i]);
        return bytes();
    };
    // A manager of no files: the value over it never resolves.
    ExtentManager otherManager("other", "", false);

    // Covers the first record alone, the last alone, two adjacent middle ones, a mixed order that
    // removes both ends, and all six with the first one last, which empties the chain.
    const std::vector<std::vector<int>> orders = {{0}, {5}, {2, 3}, {4, 0, 5, 1}, {1, 2, 3, 4, 5, 0}};
    for (const std::vector<int>& order : orders) {
        const std::string before = bytes();
        const std::string plain = deleteInOrder(order, [&](const DiskLoc& loc) { store->deleteRecord(loc); });
        restore(before);
        // A new value for each run, so that it starts with nothing resolved by an earlier run.
        CurrentLocations overStore(*extents);
        EXPECT_EQ(deleteInOrder(order, [&](const DiskLoc& loc) { store->deleteRecord(overStore, loc); }), plain);
        restore(before);
        CurrentLocations resolved(*extents);
        // The result is not needed. The call makes the value resolve a location before the first
        // deletion, and the order's last record is used so that it is still live at that point.
        resolved.recordFor(locs[order.back()]);
        EXPECT_EQ(deleteInOrder(order, [&](const DiskLoc& loc) { store->deleteRecord(resolved, loc); }), plain);
        restore(before);
        CurrentLocations overOther(otherManager);
        EXPECT_EQ(deleteInOrder(order, [&](const DiskLoc& loc) { store->deleteRecord(overOther, loc); }), plain);
        // Brings all six records back for the next order.
        restore(before);
    }
}

// The deletion of a record whose checks gave its header and extent against
// the plain deletion, from the same bytes, over generated deletion orders:
// the extent and the namespace's entry end alike, whether the value given
// was made over the store's extent manager or not (and so is not used), in
// a store whose space is reused and in one whose space is zeroed.
TEST_F(RecordStoreTest, DeletionsOfCheckedRecordsWriteThePlainDeletionsBytes) {
    // A fixed seed gives the same deletion orders on each run, so a failing case number can be
    // reproduced.
    std::mt19937 random(20261221);
    // A manager of no files: the value over it never resolves.
    ExtentManager otherManager("other", "", false);
    for (const bool isSystemIndexes : {false, true}) {
        // The second pass opens a new namespace and store, so nothing freed in the first pass is
        // offered to it.
        open(isSystemIndexes ? "test.system.indexes" : "test.c", isSystemIndexes);
        std::vector<DiskLoc> locs;
        for (int i = 0; i < 8; ++i) {
            // Lengths go from 60 to 312 in steps of 36, each with its own fill.
            locs.push_back(insert(60 + 36 * i, static_cast<char>('a' + i)));
            // A document's size, which the record checks require.
            const std::int32_t documentSize = 5;
            std::memcpy(rec(locs.back())->data(), &documentSize, sizeof(documentSize));
        }
        // The snapshot below covers this extent only, so the test is valid only while all eight
        // records lie in it; the ASSERT stops the test otherwise.
        Extent* const e = extentOf(locs[0]);
        for (const DiskLoc& loc : locs)
            ASSERT_EQ(extentOf(loc), e);
        char* const entry = reinterpret_cast<char*>(details);
        const auto bytes = [&] {
            return std::string(reinterpret_cast<const char*>(e), e->length) +
                   std::string(entry, sizeof(NamespaceDetails));
        };
        // Taken once, before any deletion, and used as the starting state of all twelve cases.
        const std::string before = bytes();
        const auto restore = [&] {
            // The extent's size is worked out from the snapshot, not from the header that is about
            // to be overwritten.
            std::memcpy(static_cast<void*>(e), before.data(), before.size() - sizeof(NamespaceDetails));
            std::memcpy(entry, before.data() + before.size() - sizeof(NamespaceDetails), sizeof(NamespaceDetails));
        };
        for (int c = 0; c < 12; ++c) {
            std::vector<DiskLoc> order = locs;
            std::shuffle(order.begin(), order.end(), random);
            // Shuffling and then cutting the list to between 1 and 8 entries yields a random
            // subset in random order.
            order.resize(std::uniform_int_distribution<std::size_t>(1, order.size())(random));
            for (const DiskLoc& loc : order)
                store->deleteRecord(loc);
            const std::string plain = bytes();
            // Only the manager under `at` varies. The checked lookup below always goes through the
            // store's own extent manager, since the other one has no files to find a record in.
            for (ExtentManager* over : {extents.get(), &otherManager}) {
                restore();
                CurrentLocations at(*over);
                for (const DiskLoc& loc : order) {
                    Record::Fields header;
                    // The header is read right before its own deletion. Deleting one record
                    // rewrites its neighbours' links, so headers collected before the loop would
                    // be out of date: with A, B, C chained, deleting B changes the links of both A
                    // and C.
                    Record* const record = extents->checkedRecordWithFields(loc, &header);
                    store->deleteCheckedRecord(at, loc, record, header);
                }
                // Compared with == inside EXPECT_TRUE so that a mismatch prints the case and not
                // two whole extents of raw bytes.
                EXPECT_TRUE(bytes() == plain) << "case " << c << (over == &otherManager ? ", other manager" : "");
            }
            // The next case's plain deletions need all eight records live again.
            restore();
        }
    }
}

TEST_F(RecordStoreTest, StatisticsCountTheAllocatedSize) {
    const struct {
        bool powerOf2;
        int dataLength;
        int lengthWithHeaders;
    } cases[] = {
        // 116 bytes quantized to 120.
        {false, 100, 120},
        // 116 bytes to the bucket size 128.
        {true, 100, 128},
        {true, 200, 256},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A namespace per case ("test.c0", "test.c1", "test.c2"), so the totals start from zero
        // and no case reuses another's freed space.
        open("test.c" + std::to_string(n++));
        if (c.powerOf2)
            details->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
        const DiskLoc loc = insert(c.dataLength);
        EXPECT_EQ(rec(loc)->lengthWithHeaders(), c.lengthWithHeaders) << c.dataLength;
        // The data size counts padding but not the header: a 100-byte insert adds 120 - 16 = 104,
        // or 128 - 16 = 112 with power-of-two sizes.
        EXPECT_EQ(details->dataSize(), c.lengthWithHeaders - Record::HeaderSize);
        EXPECT_EQ(details->numRecords(), 1);
        store->deleteRecord(loc);
        EXPECT_EQ(details->dataSize(), 0);
        EXPECT_EQ(details->numRecords(), 0);
    }
}

TEST_F(RecordStoreTest, DocumentWritersFillTheirRecordAndMaySkipPadding) {
    // A document of 100 'w' bytes that can ask for no padding. write() must fill exactly the
    // length documentSize() reports, since the record is sized from that.
    class Writer : public DocWriter {
    public:
        explicit Writer(bool padding) : _padding(padding) {}
        void write(char* buf) const override {
            std::memset(buf, 'w', 100);
        }
        std::size_t documentSize() const override {
            return 100;
        }
        bool addPadding() const override {
            return _padding;
        }

    private:
        bool _padding;
    };
    open("test.c");
    details->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
    for (const bool padding : {true, false}) {
        const Writer writer(padding);
        const StatusWith<DiskLoc> loc = store->insertRecord(&writer, 0);
        ASSERT_TRUE(loc.isOK());
        // The flag is set for both passes, so the difference comes from the writer: 116 bytes go
        // up to bucket size 128 with padding, but only to the quantized 120 without it.
        EXPECT_EQ(rec(loc.getValue())->lengthWithHeaders(), padding ? 128 : 120);
        EXPECT_EQ(std::string(rec(loc.getValue())->data(), 100), std::string(100, 'w'));
    }
}

TEST_F(RecordStoreTest, SystemIndexesRecordsAreZeroedNotReused) {
    open("test.system.indexes", true);
    const DiskLoc loc = insert(200);
    // Heads of the deleted lists before the deletion, to compare with afterwards.
    std::vector<DiskLoc> heads;
    for (int b = 0; b < Buckets; ++b)
        heads.push_back(details->deletedListEntry(b));
    // Must be read before the deletion, which zeroes the header that holds it.
    const int length = rec(loc)->lengthWithHeaders();
    store->deleteRecord(loc);
    const char* bytes = reinterpret_cast<const char*>(extents->recordFor(loc));
    // Starts at the header and not at the data, so the links and the length are checked to be zero
    // as well.
    EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));
    for (int b = 0; b < Buckets; ++b)
        EXPECT_EQ(details->deletedListEntry(b), heads[b]) << b;
}

TEST_F(RecordStoreTest, FullExtentsAreFollowedByLargerOnes) {
    open("test.c");
    // Starting from an extent of the minimum size means a few inserts fill it, and growth comes
    // soon.
    extents->increaseStorageSize("test.c", details, Extent::MinSize, 0);
    const DiskLoc firstExtent = details->firstExtent();
    std::vector<DiskLoc> locs;
    // Stops right after the insert that did not fit and brought a second extent, so the last
    // location is in the new extent and the one before it ends the old one.
    while (details->firstExtent() == details->lastExtent())
        locs.push_back(insert(500));
    const Extent* second = extents->getExtent(details->lastExtent());
    EXPECT_EQ(second->xprev, firstExtent);
    // 516 is the 500 data bytes plus the 16-byte header: the new extent is sized from the record
    // that needed it and the previous extent's length.
    EXPECT_EQ(second->length, Extent::followupSize(516, Extent::MinSize));
    EXPECT_EQ(details->lastExtentSize(), second->length);
    EXPECT_EQ(second->firstRecord, locs.back());

    // Storage order runs across the extents, both ways.
    EXPECT_EQ(extents->getNextRecord(locs[locs.size() - 2]), locs.back());
    EXPECT_EQ(extents->getPrevRecord(locs.back()), locs[locs.size() - 2]);
    EXPECT_TRUE(extents->getNextRecord(locs.back()).isNull());
    EXPECT_TRUE(extents->getPrevRecord(locs.front()).isNull());
    // The same record that has a successor across extents has none within its own.
    EXPECT_TRUE(extents->getNextRecordInExtent(locs[locs.size() - 2]).isNull());
}

TEST_F(RecordStoreTest, StorageOrderAcrossExtentsRefusesLinksThatLoop) {
    open("test.c");
    const DiskLoc only = insert(500);
    const DiskLoc full = details->firstExtent();
    // Two empty extents after the one that holds the record and two before
    // it, each pair linked to each other both ways.
    const auto emptyPair = [&] {
        // The pair holds no records and each points to the other in both directions, so a walk
        // entering it meets neither a record nor a null link: one, two, one, two and so on.
        const DiskLoc one = extents->createExtent(Extent::MinSize, 0);
        const DiskLoc two = extents->createExtent(Extent::MinSize, 0);
        extents->getExtent(one)->xnext = extents->getExtent(one)->xprev = two;
        extents->getExtent(two)->xnext = extents->getExtent(two)->xprev = one;
        return one;
    };
    // One pair on each side, so the forward and the backward walk both run into a loop.
    extents->getExtent(full)->xnext = emptyPair();
    extents->getExtent(full)->xprev = emptyPair();
    const struct {
        const char* name;
        DiskLoc (ExtentManager::*step)(const DiskLoc&) const;
    } cases[] = {
        {"the next record", &ExtentManager::getNextRecord},
        {"the previous record", &ExtentManager::getPrevRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // get() is needed because std::unique_ptr has no ->* operator for calling through a member
        // pointer.
        unittest::expectLinksRefused([&] { (extents.get()->*c.step)(only); }, "test.0",
                                     "more than the data files can hold, so the extent links loop");
    }
    // Makes the extent the only one in its chain again, so nothing that runs later can walk into
    // the loops.
    extents->getExtent(full)->xnext = extents->getExtent(full)->xprev = DiskLoc();
}

TEST_F(RecordStoreTest, TheQuotaStopsGrowthAndChangesNothing) {
    open("test.c");
    insert(100);
    DataFile* f = extents->getFile(0);
    // Uses up what is left of the only data file, so another extent can come only from a new file,
    // which is the growth the quota is to stop.
    f->allocExtentArea(f->header()->unusedLength);
    const long long dataSize = details->dataSize();
    const DiskLoc lastExtent = details->lastExtent();

    cc().clearWrittenThisPass();
    const std::string big(64 * 1024, 'b');
    // The record is too large for the space left in the current extent, so the store has to ask
    // for a new one.
    const auto refused =
        unittest::thrownException([&] { (void)store->insertRecord(big.data(), static_cast<int>(big.size()), 1); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 12501);
    // The refusal comes before anything is created or counted: no second file, no new extent, and
    // totals that still describe the one small record.
    EXPECT_EQ(extents->numFiles(), 1);
    EXPECT_EQ(details->dataSize(), dataSize);
    EXPECT_EQ(details->numRecords(), 1);
    EXPECT_EQ(details->lastExtent(), lastExtent);
}

using RecordStoreDeathTest = RecordStoreTest;

TEST_F(RecordStoreDeathTest, ACorruptRecordLinkEndsTheProcess) {
    // In this style gtest runs the test binary again for the child process, so the child builds
    // its own fixture and reaches the death statement from the start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open("test.c");
    const DiskLoc loc = insert(100);
    // Neither the chain end, -1, nor an offset the store wrote.
    rec(loc)->nextOfs() = 4;
    // EXPECT_DEATH matches against the child's standard error, so the log must go there for the
    // "Fatal Assertion" line to be seen.
    const unittest::LogToStderr toStderr;
    EXPECT_DEATH(extents->getNextRecordInExtent(loc), "Fatal Assertion 16967");
}

// A deletion reads its record's links as the neighbour lookups do: a
// corrupt previous link ends the process with 16968, a next one with 16967.
TEST_F(RecordStoreDeathTest, ACorruptLinkOfADeletedRecordEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open("test.c");
    insert(100);
    // With a record on each side, both links hold real offsets, and each case damages just one of
    // them.
    const DiskLoc middle = insert(100);
    insert(100);
    const unittest::LogToStderr toStderr;
    const struct {
        bool previous;
        const char* fatal;
    } cases[] = {{true, "Fatal Assertion 16968"}, {false, "Fatal Assertion 16967"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatal);
        // The damage is done inside the statement, hence in the child process. Each case therefore
        // starts from intact links, and the number reported belongs to the link that case changed.
        EXPECT_DEATH(
            {
                if (c.previous)
                    rec(middle)->prevOfs() = 4;
                else
                    rec(middle)->nextOfs() = -4;
                store->deleteRecord(middle);
            },
            c.fatal);
    }
}

using CollectionRecordStoreTest = unittest::DatabaseTest;

TEST_F(CollectionRecordStoreTest, ANewCollectionHasItsFirstExtentAndTakesInserts) {
    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    Database* db = ctx.db();
    BSONObjBuilder options;
    // Without an automatic _id index, the new collection is the only thing entered in the catalog,
    // which is what the count of 1 below relies on.
    options.append("autoIndexId", false);
    const BSONObj optionsDoc = options.obj();
    Collection* collection = db->createCollection("test.c", false, &optionsDoc, true);
    ASSERT_NE(collection, nullptr);

    const NamespaceDetails* d = collection->details();
    ASSERT_FALSE(d->firstExtent().isNull());
    EXPECT_EQ(d->firstExtent(), d->lastExtent());
    // The options give no size, so the first extent has the initial size for a length of 128.
    EXPECT_EQ(d->lastExtentSize(), Extent::initialSize(128));
    EXPECT_EQ(db->getExtentManager().getExtent(d->firstExtent())->nsDiagnostic.toString(), "test.c");
    // The catalog entry went into "test.system.namespaces" the same way.
    const Collection* catalog = db->getCollection("test.system.namespaces");
    EXPECT_EQ(catalog->numRecords(), 1);
    EXPECT_FALSE(catalog->details()->firstExtent().isNull());

    std::vector<DiskLoc> locs;
    for (int i = 0; i < 3; ++i) {
        const BSONObj doc = unittest::DatabaseTest::idDocument(i);
        // Goes straight to the collection's record store, the layer under test, with the
        // document's raw bytes as the record.
        const StatusWith<DiskLoc> loc = collection->getRecordStore()->insertRecord(doc.bytes(), doc.objsize(), 0);
        ASSERT_TRUE(loc.isOK()) << loc.getStatus().toString();
        locs.push_back(loc.getValue());
    }
    EXPECT_EQ(collection->numRecords(), 3);
    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(it->isEOF());
        const DiskLoc loc = it->getNext();
        // A forward iteration gives back the locations in insertion order, and each document can
        // be read from its record.
        EXPECT_EQ(loc, locs[i]);
        EXPECT_EQ(collection->docFor(loc).getField("_id").numberInt(), i);
    }
    EXPECT_TRUE(it->isEOF());
}

}  // namespace
}  // namespace telvo
