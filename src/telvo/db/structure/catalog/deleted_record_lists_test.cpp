/*
 * Checks the size-bucket tables and rounding functions on plain numbers, then the free lists of
 * real collections through alloc, allocFromDeletedLists, addDeletedRecord and clearDeletedLists.
 * The list tests cut an extent into free regions of chosen lengths, allocate, and compare the
 * locations returned and the lists left behind. Damaged links are written straight into the
 * regions or the list heads, and the search must then throw or end the process instead of
 * following them. The search counters are shared by the whole process, so tests compare them with
 * a value read beforehand.
 */
#include "telvo/db/structure/catalog/deleted_record_lists.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// Each row gives n, its bucket, its quantum rounding and its bucket-size rounding. For 100 the
// bucket is 2 (size 128), the quantum 128 / 16 = 8, and 100 rounds up to 104. A size equal to a
// bucket's size belongs to the next one, so 128 is in bucket 3 and its bucket size is 256, while
// its quantum rounding leaves it at 128.
TEST(DeletedRecordListsSizes, BucketsAndRounding) {
    const struct {
        int n;
        int bucket;
        int quantum;
        int bucketSize;
    } cases[] = {
        {31, 0, 32, 32},
        {32, 1, 32, 64},
        {100, 2, 104, 128},
        {128, 3, 128, 256},
        {5000, 8, 5120, 8192},
        {4194303, 17, 4194304, 4194304},
        {4194304, 18, 4194304, 5242880},
        {5000000, 18, 5242880, 5242880},
        {5 * 1024 * 1024, 18, 5 * 1024 * 1024, 6 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bucketFor(c.n), c.bucket) << c.n;
        EXPECT_EQ(roundUpToAllocationQuantum(c.n), c.quantum) << c.n;
        EXPECT_EQ(roundUpToBucketSize(c.n), c.bucketSize) << c.n;
    }
}

TEST(DeletedRecordListsSizes, EachSizeFallsInTheFirstBucketAboveIt) {
    // Around every bucket size, and at the ends of the int range, the bucket
    // is the first of the table whose size exceeds n.
    const auto byTable = [](int n) {
        for (int b = 0; b < MaxBucket; ++b) {
            if (bucketSizes[b] > n)
                return b;
        }
        return MaxBucket;
    };
    std::vector<int> sizes = {INT_MIN, -1, 0, 1, INT_MAX - 1, INT_MAX};
    for (int size : bucketSizes) {
        // The points one below, at and one above a size catch an off-by-one at each edge. The last
        // two lie further up, where the table has a gap: from 4 MB they give 8 MB - 1 and 6 MB,
        // both still in the last bucket.
        for (int n : {size - 1, size, size + 1, size * 2 - 1, size + size / 2})
            sizes.push_back(n);
    }
    for (int n : sizes)
        EXPECT_EQ(bucketFor(n), byTable(n)) << n;
}

// From 4 MB on the quantum is 256 KB, and the next multiple above 0x7fffff00 is 0x80000000, one
// more than an int holds.
TEST(DeletedRecordListsSizesDeathTest, QuantumOverflowEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child process rather than going on
    // from a fork, so the statements before EXPECT_DEATH run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unittest::LogToStderr toStderr;
    EXPECT_DEATH(roundUpToAllocationQuantum(0x7fffff00), "Fatal Assertion 16484");
}

// Fixture that builds collections with free regions of known lengths and reads their lists back.
// Its helpers work on the same mapped structures as the allocator, so a test can compare locations
// as well as lengths.
class DeletedRecordListsTest : public unittest::CatalogTest {
protected:
    NamespaceDetails* addCollection(const std::string& ns, bool capped = false) {
        index->add_ns(ns, DiskLoc(), capped);
        return index->details(ns);
    }

    // An extent whose body is cut into free regions of the given lengths, in
    // order, each given to the lists of d; answers the regions' locations.
    std::vector<DiskLoc> addRegions(NamespaceDetails* d, const std::vector<int>& lengths) {
        // The extent is exactly its header plus the regions, so they lie back to back with no
        // bytes left over.
        const int total = std::accumulate(lengths.begin(), lengths.end(), Extent::HeaderSize);
        const DiskLoc extentLoc = extents->createExtent(total, 0);
        std::vector<DiskLoc> locs;
        int ofs = extentLoc.getOfs() + Extent::HeaderSize;
        for (int length : lengths) {
            const DiskLoc loc(extentLoc.a(), ofs);
            // Length, extent offset and a null link are set before addDeletedRecord, which picks
            // the list by the length. In a collection that is not capped each region goes to the
            // head, so regions of one bucket end up in the reverse of the order given.
            DeletedRecord* r = getDur().writing(loc.drec());
            r->lengthWithHeaders() = length;
            r->extentOfs() = extentLoc.getOfs();
            r->nextDeleted().Null();
            d->addDeletedRecord(r, loc);
            locs.push_back(loc);
            ofs += length;
        }
        return locs;
    }

    // Makes head the first entry of list b of d.
    static void setListHead(NamespaceDetails* d, int b, const DiskLoc& head) {
        // The list heads are written as raw bytes, bypassing the allocator, so this offset must
        // follow the layout of NamespaceDetails. b is not checked and must be below Buckets.
        constexpr std::size_t kDeletedListOffset = 16;
        std::memcpy(reinterpret_cast<char*>(d) + kDeletedListOffset + sizeof(DiskLoc) * b, &head, sizeof(head));
    }

    // The lengths along list b, head first.
    static std::vector<int> listLengths(const NamespaceDetails* d, int b) {
        std::vector<int> lengths;
        // The walk stops only at a null link, so it must not be used on a list that a test has
        // made into a loop.
        for (DiskLoc i = d->deletedListEntry(b); !i.isNull(); i = i.drec()->nextDeleted())
            lengths.push_back(i.drec()->lengthWithHeaders());
        return lengths;
    }

    static long long requests() {
        return freeListSearchMetrics().requests.load();
    }
    static long long exhausted() {
        return freeListSearchMetrics().bucketExhausted.load();
    }
    static long long scanned() {
        return freeListSearchMetrics().scanned.load();
    }
};

// Each case frees one region, allocates from it, and checks the record's length and what returns
// to the lists. For 1000 and 130, aligning gives 132 and the quantum of 16 gives 144, so 856 bytes
// stay free. For 1100 and 1000, quantizing gives 1024; the 76 bytes left are under 1024 / 8 = 128,
// so the record keeps all 1100.
TEST_F(DeletedRecordListsTest, AllocationKeepsTheFrontAndFreesTheRest) {
    const struct {
        const char* ns;
        int region;
        int request;
        int recordLength;  // the region's length when it is not split
    } cases[] = {
        // Aligned to 104 and quantized (quantum 8): 896 bytes stay free.
        {"test.c", 1000, 100, 104},
        {"test.c", 1000, 101, 104},
        // Quantized to 144 (quantum 16); an index namespace only aligns.
        {"test.c", 1000, 130, 144},
        {"test.c.$x_1", 1000, 130, 132},
        // Less than 24 bytes left, or less than an eighth of the record.
        {"test.c", 120, 100, 120},
        {"test.c", 1100, 1000, 1100},
        // 26 bytes left before quantizing, 22 after.
        {"test.c", 126, 100, 126},
        {"test.c.$x_1", 126, 100, 100},
    };
    for (const auto& c : cases) {
        NamespaceDetails* d = addCollection(c.ns);
        const DiskLoc region = addRegions(d, {c.region}).front();
        const DiskLoc loc = d->alloc(nullptr, c.ns, c.request);
        ASSERT_EQ(loc, region) << c.ns << ' ' << c.region << ' ' << c.request;
        EXPECT_EQ(loc.drec()->lengthWithHeaders(), c.recordLength) << c.ns << ' ' << c.request;
        EXPECT_FALSE(loc.drec()->nextDeleted().isValid());

        std::vector<int> free;
        // All buckets are searched, so a remainder filed in the wrong list or entered twice is
        // noticed as well as a missing one.
        for (int b = 0; b < Buckets; ++b) {
            for (int length : listLengths(d, b)) {
                EXPECT_EQ(b, bucketFor(length));
                free.push_back(length);
            }
        }
        if (c.recordLength == c.region) {
            EXPECT_TRUE(free.empty());
        } else {
            ASSERT_EQ(free, std::vector<int>{c.region - c.recordLength}) << c.ns << ' ' << c.request;
            // The remainder must begin right behind the record and keep the offset of the same
            // extent, or later users of that free block would look up the wrong extent header.
            DiskLoc rest = region;
            rest.inc(c.recordLength);
            EXPECT_EQ(d->deletedListEntry(bucketFor(c.region - c.recordLength)), rest);
            EXPECT_EQ(rest.drec()->extentOfs(), region.drec()->extentOfs());
        }
        // Dropping the namespace lets the next case reuse the name with empty lists; a remainder
        // from this case would otherwise be found by the next search.
        index->kill_ns(c.ns);
    }
}

TEST_F(DeletedRecordListsTest, SearchTakesTheBestOfAShortScan) {
    NamespaceDetails* d = addCollection("test.c");
    // Bucket 4 holds [256, 512): pushed at the head, so 400 is examined first.
    const std::vector<DiskLoc> locs = addRegions(d, {300, 460, 290, 400});
    EXPECT_EQ(listLengths(d, 4), (std::vector<int>{400, 290, 460, 300}));

    const long long requestsBefore = requests();
    const long long scannedBefore = scanned();
    // With true as the second argument the search only reports its choice: 290 is the smallest
    // length that holds 280, and all four entries stay linked. The same call with false below
    // unlinks it.
    EXPECT_EQ(d->allocFromDeletedLists(280, true), locs[2]);
    EXPECT_EQ(listLengths(d, 4).size(), 4u);
    EXPECT_EQ(requests(), requestsBefore + 1);
    EXPECT_EQ(scanned(), scannedBefore + 5);

    EXPECT_EQ(d->allocFromDeletedLists(280, false), locs[2]);
    EXPECT_EQ(listLengths(d, 4), (std::vector<int>{400, 460, 300}));
    EXPECT_FALSE(locs[2].drec()->nextDeleted().isValid());
    // An exact fit ends the search at once.
    EXPECT_EQ(d->allocFromDeletedLists(460, false), locs[1]);
}

// With five 500s ahead of 281, the first 500 fits and the four entries after it are the other
// 500s, so the search ends before 281. Taking one 500 moves 281 to fifth place, just within reach,
// and the second call finds it.
TEST_F(DeletedRecordListsTest, AFitIsFollowedByAtMostFourMoreEntries) {
    NamespaceDetails* d = addCollection("test.c");
    // The best fit, 281, lies sixth in the list.
    const std::vector<DiskLoc> locs = addRegions(d, {281, 500, 500, 500, 500, 500});
    EXPECT_EQ(d->allocFromDeletedLists(280, false).drec()->lengthWithHeaders(), 500);
    EXPECT_EQ(d->allocFromDeletedLists(280, false).drec()->lengthWithHeaders(), 281);
}

TEST_F(DeletedRecordListsTest, SearchMovesToLargerBuckets) {
    NamespaceDetails* d = addCollection("test.c");
    const std::vector<DiskLoc> locs = addRegions(d, {260, 270, 600});
    const long long exhaustedBefore = exhausted();
    const long long scannedBefore = scanned();
    // 280 starts in bucket 4, where 260 and 270 are both too short; 600 lies in bucket 5 and is
    // taken from there.
    EXPECT_EQ(d->allocFromDeletedLists(280, false), locs[2]);
    EXPECT_EQ(exhausted(), exhaustedBefore + 1);
    // Two in bucket 4, then the fit in bucket 5.
    EXPECT_EQ(scanned(), scannedBefore + 4);

    // Empty buckets are passed over without counting as exhausted.
    EXPECT_TRUE(d->allocFromDeletedLists(1 << 20, false).isNull());
    EXPECT_EQ(exhausted(), exhaustedBefore + 1);
    EXPECT_TRUE(d->alloc(nullptr, "test.c", 1 << 20).isNull());
    EXPECT_EQ(listLengths(d, 4), (std::vector<int>{270, 260}));
}

TEST_F(DeletedRecordListsTest, EveryBucketPassedAfterAnUnsuitableEntryCountsAsExhausted) {
    // 260 and 270 in bucket 4, then empty buckets 5 to 7, then 5000 in
    // bucket 8; alloc hands the region found to its caller.
    NamespaceDetails* d = addCollection("test.c");
    const std::vector<DiskLoc> locs = addRegions(d, {260, 270, 5000});
    const long long exhaustedBefore = exhausted();
    const long long scannedBefore = scanned();
    Record* record = nullptr;
    EXPECT_EQ(d->alloc(nullptr, "test.c", 280, &record), locs[2]);
    EXPECT_EQ(reinterpret_cast<char*>(record), reinterpret_cast<char*>(locs[2].drec()));
    // Buckets 4, 5, 6 and 7 are each left after 260 and 270 were found too short, which makes
    // four, although three of them are empty.
    EXPECT_EQ(exhausted(), exhaustedBefore + 4);
    EXPECT_EQ(scanned(), scannedBefore + 4);
}

TEST_F(DeletedRecordListsTest, FreedRegionsArePushedAtTheHeadOfTheirBucket) {
    NamespaceDetails* d = addCollection("test.c");
    const std::vector<DiskLoc> locs = addRegions(d, {32, 48, 64});
    EXPECT_EQ(listLengths(d, 1), (std::vector<int>{48, 32}));
    EXPECT_EQ(d->deletedListEntry(1), locs[1]);
    EXPECT_EQ(listLengths(d, 2), (std::vector<int>{64}));
    // Freeing a region overwrites the start of its body, right behind the record header, with 0xEE
    // bytes.
    unsigned marker;
    std::memcpy(&marker, reinterpret_cast<const char*>(locs[0].drec()) + Record::HeaderSize, sizeof(marker));
    EXPECT_EQ(marker, 0xEEEEEEEEu);

    d->clearDeletedLists();
    for (int b = 0; b < Buckets; ++b)
        EXPECT_TRUE(d->deletedListEntry(b).isNull()) << b;
}

// Lengths 64, 4096 and 32 would belong to buckets 2, 8 and 1 in an ordinary collection. Here
// length plays no part: the chain runs in the order the regions were added, and those lists get no
// valid head.
TEST_F(DeletedRecordListsTest, CappedRegionsJoinTheEndOfOneChainWhileExtentsAreAdded) {
    // Not a null first extent: the lookup of a capped entry reads it.
    index->add_ns("test.capped", DiskLoc(0, 8192), true);
    NamespaceDetails* d = index->details("test.capped");
    const std::vector<DiskLoc> locs = addRegions(d, {64, 4096, 32});
    std::vector<DiskLoc> chain;
    for (DiskLoc i = d->cappedAllDeletedRecords(); !i.isNull(); i = i.drec()->nextDeleted())
        chain.push_back(i);
    EXPECT_EQ(chain, locs);
    for (int b = 1; b < Buckets; ++b)
        EXPECT_TRUE(b == 1 ? !d->deletedListEntry(b).isValid() : d->deletedListEntry(b).isNull()) << b;
}

using DeletedRecordListsDeathTest = DeletedRecordListsTest;

TEST_F(DeletedRecordListsTest, ALoopInTheLastListIsRefusedNamingTheDataFile) {
    // Regions too small for the request, in the last list, which is
    // searched to its end.
    const struct {
        const char* name;
        std::vector<int> next;
    } cases[] = {
        {"a region linked to itself", {0}},
        {"a loop behind a sound start", {1, 2, 1}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamespaceDetails* d = addCollection("test.loop" + std::to_string(n++));
        const std::vector<DiskLoc> locs = addRegions(d, std::vector<int>(c.next.size(), 300));
        // Each number in next is the index of the region that this one links to, so {1, 2, 1} runs
        // 0, 1, 2, 1, 2 and so on without reaching a null link.
        for (std::size_t i = 0; i < locs.size(); ++i)
            locs[i].drec()->nextDeleted() = locs[c.next[i]];
        // The regions were filed in bucket 4 by their length of 300. Emptying that list before
        // setting the last one's head leaves them reachable from bucket 18 alone, where a request
        // for 5000000 starts.
        setListHead(d, bucketFor(300), DiskLoc());
        setListHead(d, MaxBucket, locs[0]);
        // The refusal is an exception from the walk's guard and not the end of the process, so the
        // list head can be checked afterwards and must be unchanged.
        unittest::expectLinksRefused([&] { d->allocFromDeletedLists(5000000, false); }, "test.0",
                                     "the free list of bucket 18 meets more than");
        EXPECT_EQ(d->deletedListEntry(MaxBucket), locs[0]);
    }
}

// The head is link number 0, so the damaged link inside the first region is number 1. 300 is too
// short for 400, which makes the search follow that link. The message prints the offset in
// hexadecimal, 8192 as 2000.
TEST_F(DeletedRecordListsDeathTest, ACorruptLinkEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NamespaceDetails* d = addCollection("test.c");
    const std::vector<DiskLoc> locs = addRegions(d, {300});
    getDur().writing(&locs[0].drec()->nextDeleted())->set(100000, 8192);
    // EXPECT_DEATH matches its pattern against the child's standard error, so the log has to go
    // there for the message to be seen.
    const unittest::LogToStderr toStderr;
    EXPECT_DEATH(d->allocFromDeletedLists(400, false),
                 "Deleted record list corrupted in bucket 4, link number 1, invalid link is 100000:2000, "
                 "throwing Fatal Assertion.*Fatal Assertion 16469");
}

// A null file number alone does not make a list count as empty when the offset is negative. The
// search for 300 passes empty buckets 4 and 5 and must stop at the head of 6, link number 0,
// before it reaches the fitting 5000 in bucket 8.
TEST_F(DeletedRecordListsDeathTest, ANullHeadWithANegativeOffsetEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NamespaceDetails* d = addCollection("test.c");
    addRegions(d, {5000});
    setListHead(d, 6, DiskLoc(DiskLoc::NullFileNumber, -8));
    const unittest::LogToStderr toStderr;
    EXPECT_DEATH(d->allocFromDeletedLists(300, false),
                 "Deleted record list corrupted in bucket 6, link number 0, invalid link is "
                 ".*throwing Fatal Assertion.*Fatal Assertion 16469");
}

}  // namespace
}  // namespace telvo
