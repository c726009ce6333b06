/*
 * Checks the catalog entry of a collection against its stored byte layout and against the real
 * data files a fixture provides. Some tests build an entry in a raw 496-byte buffer and compare
 * named accessors with the bytes at fixed offsets. Others add entries to the fixture's namespace
 * index, change them through the pointer that a lookup returns, and look again at the index, the
 * extents or the log. Index counts are often written straight into the entry, so a test can reach
 * a slot number without building indexes. The last test stands apart and checks which system
 * collection names clients may use.
 */
#include "telvo/db/structure/catalog/namespace_details.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/scripting/engine.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// The stored offsets of the fields.
constexpr std::size_t kFirstExtent = 0;
constexpr std::size_t kLastExtent = 8;
// Nineteen free lists of one 8-byte location each, a 4-byte file number followed by a 4-byte
// offset: 16 + 19 * 8 = 168, where the data size begins.
constexpr std::size_t kDeletedList = 16;
constexpr std::size_t kDataSize = 168;
constexpr std::size_t kNRecords = 176;
constexpr std::size_t kLastExtentSize = 184;
constexpr std::size_t kNIndexes = 188;
// Ten slots of 16 bytes, the head location first and the info location 8 bytes on: 192 + 10 * 16 =
// 352, where the capped flag begins.
constexpr std::size_t kIndexes = 192;
constexpr std::size_t kIsCapped = 352;
constexpr std::size_t kMaxDocsInCapped = 356;
constexpr std::size_t kPaddingFactor = 360;
constexpr std::size_t kSystemFlags = 368;
// 372 is a multiple of 4 but not of 8, so locations here must not need 8-byte alignment. The
// second one ends at 388, which leaves four bytes before the multikey bits.
constexpr std::size_t kCapExtent = 372;
constexpr std::size_t kFirstNewInCapExtent = 380;
// One bit for each index slot, 64 in all, with slot 0 in the lowest bit.
constexpr std::size_t kMultiKeyIndexBits = 392;
constexpr std::size_t kExtraOffset = 408;
constexpr std::size_t kIndexBuildsInProgress = 416;
constexpr std::size_t kUserFlags = 420;
constexpr std::size_t kReserved = 424;

// Copying the bytes out puts no alignment demand on the offset and does not depend on the type
// stored there. T has to be a type that may be copied bytewise.
template <class T>
T readAt(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
    return value;
}

// T is deduced from the argument, so the argument's type sets how many bytes are overwritten: 3
// writes four, 42LL and 0.0 write eight. A literal of the wrong width would spill into the next
// field or leave half of this one stale.
template <class T>
void writeAt(void* base, std::size_t offset, T value) {
    std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(T));
}

// Raw storage of the size and alignment of one stored entry. details() only reinterprets the bytes
// and constructs nothing, so a test has to fill the buffer first.
struct EntryImage {
    alignas(8) char bytes[496];
    NamespaceDetails* details() {
        return reinterpret_cast<NamespaceDetails*>(bytes);
    }
};

class NamespaceDetailsTest : public unittest::CatalogTest {
protected:
    // Returns the entry inside the index, not a copy, so what a test writes through it is what a
    // later lookup finds. The location 0:8192 is a mere value for the tests that do not follow the
    // extent chain.
    NamespaceDetails* addCollection(const std::string& ns, bool capped = false) {
        index->add_ns(ns, DiskLoc(0, 8192), capped);
        return index->details(ns);
    }
    // A fresh extent of the smallest size in file 0, with no records and
    // no links.
    DiskLoc emptyExtent(const char* ns) {
        const DiskLoc loc = extents->getFile(0)->allocExtentArea(Extent::MinSize);
        extents->getExtent(loc, false)->init(ns, Extent::MinSize, 0, loc.getOfs(), false);
        return loc;
    }
    // The entry of a collection ns whose chain of extents runs from first
    // to last.
    NamespaceDetails* collectionOver(const char* ns, const DiskLoc& first, const DiskLoc& last, bool capped) {
        index->add_ns(ns, first, capped);
        NamespaceDetails* d = index->details(ns);
        // A new entry takes its first extent as its last one too, so a longer chain needs its end
        // set separately.
        d->setLastExtent(last);
        return d;
    }
    // Makes next follow prev in a chain of extents.
    static void linkExtents(const DiskLoc& prev, const DiskLoc& next) {
        // Both directions are written, because walks use either one. The former neighbours of the
        // two extents keep their old links, which lets a test cut an extent out of a chain by
        // linking around it.
        prev.ext()->xnext = next;
        next.ext()->xprev = prev;
    }
    // Index counts as the catalog sets them.
    static void setCounts(NamespaceDetails* d, int ready, int inProgress) {
        // The two counts together give the number of the next slot: 39 ready and 1 in progress
        // make it slot 40. Writing them allocates nothing, so slots from 10 up still need their
        // extra block.
        writeAt(d, kNIndexes, ready);
        writeAt(d, kIndexBuildsInProgress, inProgress);
    }
};

TEST_F(NamespaceDetailsTest, AFreshEntryAtEveryOffset) {
    for (bool capped : {false, true}) {
        EntryImage image;
        // With a nonzero fill, a byte that the constructor leaves unset shows up as 0x5a instead
        // of passing for a zero.
        std::memset(image.bytes, 0x5a, sizeof(image.bytes));
        new (image.bytes) NamespaceDetails(DiskLoc(3, 8192), capped);
        const char* b = image.bytes;
        // The cap extent starts out equal to the first extent even in a collection that is not
        // capped.
        for (std::size_t at : {kFirstExtent, kLastExtent, kCapExtent}) {
            EXPECT_EQ(readAt<int>(b, at), 3) << at;
            EXPECT_EQ(readAt<int>(b, at + 4), 8192) << at;
        }
        for (int list = 0; list < 19; ++list) {
            // In a capped entry list 1 is no free list: it starts with file number -2, the invalid
            // mark, where an empty list has -1, the null one.
            const bool invalid = capped && list == 1;
            EXPECT_EQ(readAt<int>(b, kDeletedList + 8 * list), invalid ? -2 : -1) << list;
            EXPECT_EQ(readAt<int>(b, kDeletedList + 8 * list + 4), 0) << list;
        }
        EXPECT_EQ(readAt<long long>(b, kDataSize), 0);
        EXPECT_EQ(readAt<long long>(b, kNRecords), 0);
        EXPECT_EQ(readAt<int>(b, kLastExtentSize), 0);
        EXPECT_EQ(readAt<int>(b, kNIndexes), 0);
        // Twenty locations, as each of the ten slots holds two. Just the file number is compared,
        // since -1 there already makes a location null.
        for (int slot = 0; slot < 20; ++slot)
            EXPECT_EQ(readAt<int>(b, kIndexes + 8 * slot), -1) << slot;
        EXPECT_EQ(readAt<int>(b, kIsCapped), capped ? 1 : 0);
        EXPECT_EQ(readAt<int>(b, kMaxDocsInCapped), 0x7fffffff);
        EXPECT_EQ(readAt<double>(b, kPaddingFactor), 1.0);
        EXPECT_EQ(readAt<int>(b, kSystemFlags), 0);
        // The invalid mark here means that the capped collection has not yet wrapped round, which
        // is why capLooped() is false below.
        EXPECT_EQ(readAt<int>(b, kFirstNewInCapExtent), -2);
        EXPECT_EQ(readAt<int>(b, kFirstNewInCapExtent + 4), 0);
        // Takes in the gaps at 388 and 400 as well as the multikey bits, the extra offset, the
        // build count, the user flags and the reserved tail. The assertion ends the test at the
        // first wrong byte instead of reporting up to 108 of them.
        for (std::size_t at = 388; at < 496; ++at)
            ASSERT_EQ(b[at], 0) << at;
        EXPECT_FALSE(image.details()->capLooped());
    }
}

TEST_F(NamespaceDetailsTest, FieldsAreReadFromTheirOffsets) {
    EntryImage image;
    std::memset(image.bytes, 0, sizeof(image.bytes));
    writeAt(image.bytes, kFirstExtent, DiskLoc(1, 100));
    writeAt(image.bytes, kLastExtent, DiskLoc(2, 200));
    // The last of the nineteen lists, at 16 + 8 * 18 = 160, right before the data size. An array
    // one entry too short or too long would show here.
    writeAt(image.bytes, kDeletedList + 8 * 18, DiskLoc(4, 400));
    writeAt(image.bytes, kDataSize, 123456789012LL);
    writeAt(image.bytes, kNRecords, 42LL);
    writeAt(image.bytes, kLastExtentSize, 65536);
    writeAt(image.bytes, kNIndexes, 3);
    // The info location of slot 2: 192 + 16 * 2 + 8 = 232.
    writeAt(image.bytes, kIndexes + 16 * 2 + 8, DiskLoc(5, 500));
    writeAt(image.bytes, kIsCapped, 1);
    writeAt(image.bytes, kMaxDocsInCapped, 77);
    writeAt(image.bytes, kPaddingFactor, 1.25);
    writeAt(image.bytes, kSystemFlags, 1);
    writeAt(image.bytes, kCapExtent, DiskLoc(6, 600));
    writeAt(image.bytes, kFirstNewInCapExtent, DiskLoc(7, 700));
    // Sets the lowest and the highest bit, so a shift done in 32 bits would get slot 63 wrong.
    writeAt(image.bytes, kMultiKeyIndexBits, 0x8000000000000001ULL);
    writeAt(image.bytes, kIndexBuildsInProgress, 2);
    writeAt(image.bytes, kUserFlags, 1);
    const NamespaceDetails* d = image.details();
    EXPECT_EQ(d->firstExtent(), DiskLoc(1, 100));
    EXPECT_EQ(d->lastExtent(), DiskLoc(2, 200));
    EXPECT_EQ(d->deletedListEntry(18), DiskLoc(4, 400));
    EXPECT_EQ(d->dataSize(), 123456789012LL);
    EXPECT_EQ(d->numRecords(), 42);
    EXPECT_EQ(d->lastExtentSize(), 65536);
    EXPECT_EQ(d->nIndexes(), 3);
    EXPECT_EQ(d->idx(2).info, DiskLoc(5, 500));
    EXPECT_TRUE(d->isCapped());
    EXPECT_EQ(d->maxCappedDocs(), 77);
    EXPECT_EQ(d->paddingFactor(), 1.25);
    EXPECT_TRUE(d->isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex));
    EXPECT_EQ(d->capExtent(), DiskLoc(6, 600));
    EXPECT_EQ(d->capFirstNewRecord(), DiskLoc(7, 700));
    // True because the first new record at 7:700 is a valid location; no separate flag is stored
    // for it.
    EXPECT_TRUE(d->capLooped());
    EXPECT_TRUE(d->isMultikey(0));
    EXPECT_TRUE(d->isMultikey(63));
    EXPECT_FALSE(d->isMultikey(1));
    EXPECT_EQ(d->indexBuildsInProgress(), 2);
    // The 3 finished indexes plus the 2 being built.
    EXPECT_EQ(d->getTotalIndexCount(), 5);
    EXPECT_TRUE(d->isUserFlagSet(NamespaceDetails::Flag_UsePowerOf2Sizes));
    (void)kReserved;
    (void)kExtraOffset;
}

TEST_F(NamespaceDetailsTest, SettersWriteOnlyTheirField) {
    NamespaceDetails* d = addCollection("test.s");
    EntryImage before;
    std::memcpy(before.bytes, d, 496);
    d->setLastExtentSize(4096);
    // The arguments are added to the totals: 100 + 50 bytes and 1 + 2 records give the 150 and 3
    // read below. setStats, further down, replaces both totals instead.
    d->incrementStats(100, 1);
    d->incrementStats(50, 2);
    d->setPaddingFactor(1.5);
    d->setLastExtent(DiskLoc(0, 16384));
    EXPECT_EQ(readAt<int>(d, kLastExtentSize), 4096);
    EXPECT_EQ(readAt<long long>(d, kDataSize), 150);
    EXPECT_EQ(readAt<long long>(d, kNRecords), 3);
    EXPECT_EQ(readAt<double>(d, kPaddingFactor), 1.5);
    EXPECT_EQ(readAt<DiskLoc>(d, kLastExtent), DiskLoc(0, 16384));
    d->setStats(7, 8);
    EXPECT_EQ(d->dataSize(), 7);
    EXPECT_EQ(d->numRecords(), 8);
    d->setFirstExtentInvalid();
    // Compares bytes 192 to 359, which are the index slots, the capped flag and the document
    // limit. The range has to stop before the padding factor, which was changed above.
    EXPECT_FALSE(d->firstExtent().isValid());
    // Everything else as it was.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(d) + kIndexes, before.bytes + kIndexes, kPaddingFactor - kIndexes),
              0);
}

TEST_F(NamespaceDetailsTest, FlagsReportWhetherTheyChanged) {
    NamespaceDetails* d = addCollection("test.f");
    EXPECT_TRUE(d->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes));
    EXPECT_FALSE(d->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes));
    EXPECT_TRUE(d->clearUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes));
    EXPECT_FALSE(d->clearUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes));
    // Replaces the whole word of flags at once; the result again tells whether the stored value
    // differs from the one before.
    EXPECT_TRUE(d->replaceUserFlags(6));
    EXPECT_FALSE(d->replaceUserFlags(6));
    EXPECT_EQ(readAt<int>(d, kUserFlags), 6);
    d->setSystemFlag(NamespaceDetails::Flag_HaveIdIndex);
    EXPECT_EQ(readAt<int>(d, kSystemFlags), 1);
    d->clearSystemFlag(NamespaceDetails::Flag_HaveIdIndex);
    EXPECT_EQ(readAt<int>(d, kSystemFlags), 0);
}

TEST_F(NamespaceDetailsTest, RecordAllocationSizes) {
    NamespaceDetails* plain = addCollection("test.p");
    plain->setPaddingFactor(1.5);
    EXPECT_EQ(plain->recordAllocationSize(100), 150);
    plain->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
    // With the power of 2 flag the padding factor plays no part: 100 becomes 128, not a rounding
    // of 150.
    EXPECT_EQ(plain->recordAllocationSize(100), 128);
    // A size that is already a power of 2 moves on to the next one.
    EXPECT_EQ(plain->recordAllocationSize(128), 256);
    // Large sizes step by whole megabytes instead of doubling: 5 MB becomes 6 MB, not 8 MB.
    EXPECT_EQ(plain->recordAllocationSize(5 * 1024 * 1024), 6 * 1024 * 1024);

    NamespaceDetails* capped = addCollection("test.capped", true);
    capped->setPaddingFactor(1.5);  // ignored for capped collections
    EXPECT_EQ(capped->paddingFactor(), 1.0);
    EXPECT_EQ(capped->recordAllocationSize(100), 100);

    NamespaceDetails* old = addCollection("test.old");
    // A stored factor of 0 counts as 1.0, so 100 bytes stay 100. Any other factor below 1, such as
    // the 0.5 further down, would make records smaller than their data and fails the check.
    writeAt(old, kPaddingFactor, 0.0);
    EXPECT_EQ(old->recordAllocationSize(100), 100);
    EXPECT_EQ(old->paddingFactor(), 1.0);
    writeAt(old, kPaddingFactor, 0.5);
    EXPECT_TRUE(unittest::failsVerify([&] { old->recordAllocationSize(100); }, "_paddingFactor >= 1"));
}

TEST_F(NamespaceDetailsTest, CappedDocumentLimits) {
    NamespaceDetails* d = addCollection("test.cap", true);
    // The limit is stored in 32 bits but reported in 64. The stored 0x7fffffff stands for no limit
    // and is reported as LLONG_MAX, so a request for exactly 2^31 - 1 documents also comes back as
    // unlimited.
    struct Case {
        long long requested;
        int stored;
        long long reported;
    };
    const Case cases[] = {
        {-1, 0x7fffffff, LLONG_MAX},
        {0, 0x7fffffff, LLONG_MAX},
        {LLONG_MAX, 0x7fffffff, LLONG_MAX},
        {1000, 1000, 1000},
        {(1LL << 31) - 1, 0x7fffffff, LLONG_MAX},
    };
    for (const Case& c : cases) {
        d->setMaxCappedDocs(c.requested);
        EXPECT_EQ(readAt<int>(d, kMaxDocsInCapped), c.stored) << c.requested;
        EXPECT_EQ(d->maxCappedDocs(), c.reported) << c.requested;
    }
    // 2^31 is the first request that does not fit the stored field. LLONG_MAX is larger still, but
    // is accepted above as a way to ask for no limit.
    try {
        d->setMaxCappedDocs(1LL << 31);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 16499);
        EXPECT_EQ(std::string(e.what()), "max in a capped collection has to be < 2^31 or -1");
    }
    // The check also rewrites its argument to the value to be stored, so a caller must go on with
    // the changed value: -5 becomes 0x7fffffff.
    long long value = -5;
    EXPECT_TRUE(NamespaceDetails::isValidMaxCappedDocs(&value));
    EXPECT_EQ(value, 0x7fffffff);
    NamespaceDetails* plain = addCollection("test.nocap");
    EXPECT_TRUE(unittest::failsVerify([&] { plain->maxCappedDocs(); }, "isCapped()"));
}

// Slots 0 to 9 lie in the entry itself, 10 to 39 in a first extra block and 40 to 69 in a second.
// Each block is an index entry of its own, named after the collection with $extra or $extrb added,
// and holds an 8-byte offset followed by 30 slots: 8 + 30 * 16 = 488 of its 496 bytes.
TEST_F(NamespaceDetailsTest, ExtraBlocksHoldSlotsTenAndUp) {
    NamespaceDetails* d = addCollection("test.x");
    EXPECT_EQ(&d->idx(9), reinterpret_cast<IndexDetails*>(reinterpret_cast<char*>(d) + kIndexes + 16 * 9));
    // Slot 10 is asked for before any block exists. The flag does not make the call succeed; it
    // changes the error code, so callers that expect the gap can tell it apart.
    const struct {
        int slot;
        bool missingExpected;
        int code;
    } missing[] = {{10, false, 14045}, {10, true, 13283}};
    for (const auto& m : missing) {
        try {
            d->idx(m.slot, m.missingExpected);
            ADD_FAILURE();
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), m.code);
        }
    }

    setCounts(d, 10, 0);
    IndexDetails& eleventh = d->nextIndexSlot("test.x", *index);
    NamespaceDetails* first = index->details("test.x$extra");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(&eleventh), reinterpret_cast<char*>(first) + 8);
    // The slots of a new block are zeroed and so hold 0:0, which differs from the null location
    // that the entry's own slots start with.
    EXPECT_EQ(eleventh.head, DiskLoc(0, 0));
    // The link is a distance from the entry, not an address, so it stays right wherever the index
    // is mapped.
    EXPECT_EQ(readAt<long long>(d, kExtraOffset), reinterpret_cast<char*>(first) - reinterpret_cast<char*>(d));
    // The last slot of the first block: 39 - 10 = 29.
    EXPECT_EQ(&d->idx(39), reinterpret_cast<IndexDetails*>(reinterpret_cast<char*>(first) + 8 + 16 * 29));

    const struct {
        bool missingExpected;
        int code;
    } missingSecond[] = {{false, 14824}, {true, 14823}};
    for (const auto& m : missingSecond) {
        try {
            d->idx(40, m.missingExpected);
            ADD_FAILURE();
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), m.code);
        }
    }

    // An index still being built takes up a slot too: 39 + 1 = 40, the first slot of the second
    // block.
    setCounts(d, 39, 1);
    IndexDetails& fortyFirst = d->nextIndexSlot("test.x", *index);
    NamespaceDetails* second = index->details("test.x$extrb");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(&fortyFirst), reinterpret_cast<char*>(second) + 8);
    // The second block is linked from the first, but the distance still counts from the entry
    // itself, not from the block that stores it.
    EXPECT_EQ(readAt<long long>(first, 0), reinterpret_cast<char*>(second) - reinterpret_cast<char*>(d));
    EXPECT_EQ(&d->idx(63), reinterpret_cast<IndexDetails*>(reinterpret_cast<char*>(second) + 8 + 16 * 23));

    // The first block is already there, and making it again would drop the slots it holds.
    try {
        d->allocExtra("test.x", *index, 10);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 10351);
    }
    try {
        d->allocExtra("test.none", *index, 10);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 10350);
    }
    // Slot 70 would belong to a third block, (70 - 10) / 30 = 2, while block numbers end at 1.
    EXPECT_TRUE(unittest::failsVerify([&] { d->allocExtra("test.x", *index, 70); }, "i >= 0 && i <= 1"));
}

TEST_F(NamespaceDetailsTest, CopiedEntriesGetTheirOwnExtraBlocks) {
    NamespaceDetails* src = addCollection("test.src");
    setCounts(src, 10, 0);
    src->nextIndexSlot("test.src", *index).head = DiskLoc(0, 1010);
    // Raising the count from 10 straight to 40 makes the next slot open the second block, so the
    // source has both blocks, each with one recognisable head.
    setCounts(src, 40, 0);
    src->nextIndexSlot("test.src", *index).head = DiskLoc(0, 4040);

    index->add_ns("test.dst", src);
    NamespaceDetails* dst = index->details("test.dst");
    // Offsets to extra blocks count from the entry that holds them, so the source's offset would
    // lead to a wrong place from dst. The copy needs its own blocks and its own offsets.
    dst->copyExtraBlocksFrom("test.dst", *index, src);
    NamespaceDetails* first = index->details("test.dst$extra");
    NamespaceDetails* second = index->details("test.dst$extrb");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dst->extra(), reinterpret_cast<NamespaceDetails::Extra*>(first));
    EXPECT_EQ(dst->extra()->next(dst), reinterpret_cast<NamespaceDetails::Extra*>(second));
    EXPECT_EQ(dst->idx(10).head, DiskLoc(0, 1010));
    EXPECT_EQ(dst->idx(40).head, DiskLoc(0, 4040));
    // An offset of 0 ends the chain. The copied block must not carry over a link from elsewhere.
    EXPECT_EQ(reinterpret_cast<NamespaceDetails::Extra*>(second)->nextOffset(), 0);
    // The source keeps its own blocks.
    EXPECT_EQ(src->extra(), reinterpret_cast<NamespaceDetails::Extra*>(index->details("test.src$extra")));
}

TEST_F(NamespaceDetailsTest, RemovingASlotMovesTheLaterOnesDown) {
    NamespaceDetails* d = addCollection("test.r");
    setCounts(d, 5, 0);
    for (int i = 0; i < 5; ++i)
        d->idx(i).head = DiskLoc(0, 100 + i);
    for (int i : {1, 3, 4})
        EXPECT_TRUE(d->setIndexMultikey(i));
    EXPECT_FALSE(d->setIndexMultikey(4));
    // Slot 4 moves into slot 3, and the multikey bits must move with the slots: bits 1, 3 and 4
    // become bits 1 and 3, where bit 3 now belongs to the former slot 4. The vacated slot 4 is set
    // to null.
    d->removeIndexSlot(3);
    EXPECT_EQ(d->nIndexes(), 4);
    EXPECT_EQ(d->idx(2).head, DiskLoc(0, 102));
    EXPECT_EQ(d->idx(3).head, DiskLoc(0, 104));
    EXPECT_TRUE(d->idx(4).head.isNull());
    EXPECT_TRUE(d->idx(4).info.isNull());
    EXPECT_EQ(d->multiKeyIndexBits(), (1ULL << 1) | (1ULL << 3));

    // Slots of unfinished builds follow the finished ones, so slot 3 is the build in progress
    // here, and removing it lowers that count instead of the finished one.
    setCounts(d, 3, 1);
    d->removeIndexSlot(3);
    EXPECT_EQ(d->nIndexes(), 3);
    EXPECT_EQ(d->indexBuildsInProgress(), 0);
}

TEST_F(NamespaceDetailsTest, SwappingSlotsSwapsTheirMultikeyBits) {
    NamespaceDetails* d = addCollection("test.w");
    setCounts(d, 2, 0);
    d->idx(0).head = DiskLoc(0, 1);
    d->idx(1).head = DiskLoc(0, 2);
    // Marks one slot of the two, so the swap has to move the bit; with both or neither set, a
    // forgotten bit would go unnoticed.
    d->setIndexMultikey(1);
    d->swapIndexSlots(0, 1);
    EXPECT_EQ(d->idx(0).head, DiskLoc(0, 2));
    EXPECT_EQ(d->idx(1).head, DiskLoc(0, 1));
    EXPECT_TRUE(d->isMultikey(0));
    EXPECT_FALSE(d->isMultikey(1));
    EXPECT_TRUE(d->setIndexMultikey(0, false));
    EXPECT_FALSE(d->setIndexMultikey(0, false));
    try {
        // The bits number 0 to 63, so slot 64 has none and is refused before any shift.
        d->setIndexMultikey(64);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 16577);
    }
}

TEST_F(NamespaceDetailsTest, IndexesAreFoundByTheNameInTheirSpecification) {
    NamespaceDetails* d = addCollection("test.n");
    const auto specNamed = [&](const std::function<void(BSONObjBuilder&)>& name) {
        BSONObjBuilder b;
        b.append("ns", "test.n");
        name(b);
        return insertDocument(b.obj());
    };
    d->idx(0).info = specNamed([](BSONObjBuilder& b) { b.append("name", "_id_"); });
    // A name that is not a string must not upset the search, which passes over this slot to reach
    // slot 2.
    d->idx(1).info = specNamed([](BSONObjBuilder& b) { b.append("name", 5); });
    d->idx(2).info = specNamed([](BSONObjBuilder& b) { b.append("name", "a_1"); });
    // Slot 2 counts as a build in progress, so it is found just when the caller asks for
    // unfinished indexes as well.
    setCounts(d, 2, 1);
    EXPECT_EQ(d->_catalogFindIndexByName("_id_"), 0);
    EXPECT_EQ(d->_catalogFindIndexByName(""), 1);
    EXPECT_EQ(d->_catalogFindIndexByName("a_1"), -1);
    EXPECT_EQ(d->_catalogFindIndexByName("a_1", true), 2);
    EXPECT_EQ(d->_catalogFindIndexByName("_id"), -1);
}

TEST_F(NamespaceDetailsTest, FirstAndLastRecordsWalkTheExtentChainAndRefuseALoop) {
    BSONObjBuilder b;
    b.append("x", 1);
    const DiskLoc record = insertDocument(b.obj());
    const DiskLoc full = extents->extentLocFor(record);
    // An empty extent before and after the one that holds the record.
    const DiskLoc before = emptyExtent("test.e");
    const DiskLoc after = emptyExtent("test.e");
    linkExtents(before, full);
    linkExtents(full, after);

    NamespaceDetails* d = collectionOver("test.e", before, after, false);
    // Both walks have to pass an empty extent to reach the one record: the first from before along
    // the next links, the last from after along the previous links.
    EXPECT_EQ(d->firstRecord(), record);
    EXPECT_EQ(d->lastRecord(), record);
    EXPECT_TRUE(d->firstRecord(after).isNull());
    EXPECT_TRUE(d->lastRecord(before).isNull());

    // The two empty extents linked to each other both ways: each walk from
    // one of them passes both and comes back to it.
    linkExtents(after, before);
    // The extent with the record is now out of reach from these two, so neither walk can end by
    // finding a record or by running out of links.
    linkExtents(before, after);
    const struct {
        const char* name;
        DiskLoc (NamespaceDetails::*walk)(const DiskLoc&) const;
        DiskLoc start;
    } loops[] = {
        {"first record, along the next links", &NamespaceDetails::firstRecord, after},
        {"last record, along the previous links", &NamespaceDetails::lastRecord, before},
    };
    for (const auto& c : loops) {
        SCOPED_TRACE(c.name);
        unittest::expectLinksRefused([&] { (d->*c.walk)(c.start); }, "test.0",
                                     "more than the data files can hold, so the extent links loop");
    }
}

TEST_F(NamespaceDetailsTest, TheNoRoomReportStopsWhereTheExtentLinksLoop) {
    // Two extents of a capped collection linked to each other both ways.
    const DiskLoc one = emptyExtent("test.e");
    const DiskLoc two = emptyExtent("test.e");
    linkExtents(one, two);
    linkExtents(two, one);
    NamespaceDetails* d = collectionOver("test.e", one, two, true);

    const long long maxExtents = extents->maxExtentCount();
    unittest::LogCapture logs;
    // Writing a report must not fail because of the loop: the call returns, having listed as many
    // extents as the data files can hold and then logged the bad link.
    d->reportCappedNoRoom("test.e", 100);
    EXPECT_EQ(logs.count("couldn't make room for new record (len: 100) in capped ns test.e"), 1);
    EXPECT_EQ(logs.count("  Extent "), maxExtents);
    // The listing starts at one and alternates, so the extent that exceeds the limit depends on
    // parity: with a limit of 3 it lists one, two, one and stops at two; with 4 it stops at one.
    EXPECT_EQ(logs.count("bad extent link to " + extents->locationInFile(maxExtents % 2 ? two : one) +
                         ": the listing has met more than " + std::to_string(maxExtents) +
                         " extents, more than the data files can hold, so the extent links loop; it stops here"),
              1);
}

// A link of the listing that leads to no extent is refused, naming the
// data file and the location; one into a file's header keeps the error
// every read of an extent there gives.
TEST_F(NamespaceDetailsTest, TheNoRoomReportRefusesALinkToNoExtent) {
    const DiskLoc one = emptyExtent("test.e");
    const DiskLoc two = emptyExtent("test.e");
    linkExtents(one, two);
    NamespaceDetails* d = collectionOver("test.e", one, two, true);
    struct Case {
        DiskLoc link;
        int code;
        std::string refusal;
    };
    // A file that is not open, a place inside an extent just past its header, and an offset within
    // the file's own header.
    const Case cases[] = {
        {DiskLoc(7, DataFileHeader::HeaderSize), ErrorCode::InvalidLength, "which is not open"},
        {DiskLoc(one.a(), one.getOfs() + Extent::HeaderSize), ErrorCode::InvalidLength, "no extent signature at "},
        {DiskLoc(one.a(), 16), 13440, "bad offset:16 accessing file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        // Each case overwrites the same link, so the listing passes the first extent and fails at
        // the step to the second.
        one.ext()->xnext = c.link;
        const std::optional<unittest::ThrownException> thrown =
            unittest::thrownException([&] { d->reportCappedNoRoom("test.e", 100); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, c.code);
        // The message names this data file even in the case whose link leads to file 7.
        EXPECT_NE(thrown->message.find("test.0"), std::string::npos) << thrown->message;
        EXPECT_NE(thrown->message.find(c.refusal), std::string::npos) << thrown->message;
    }
}

TEST_F(NamespaceDetailsTest, OldCappedEntriesAreMigratedWhenLookedUp) {
    BSONObjBuilder b;
    b.append("x", 1);
    const BSONObj doc = b.obj();
    const DiskLoc one = insertDocument(doc);
    const DiskLoc two = insertDocument(doc);
    const DiskLoc three = insertDocument(doc);
    // The documents' space is treated as free records from here on: one is a list by itself, two
    // leads to three.
    one.drec()->nextDeleted().Null();
    two.drec()->nextDeleted() = three;
    three.drec()->nextDeleted().Null();

    index->add_ns("test.oldcap", DiskLoc(0, 8192), true);
    NamespaceDetails* raw = index->details("test.oldcap");
    // The older layout: one free list per bucket, the cap extent at 0:0.
    writeAt(raw, kDeletedList + 8 * 1, one);
    // Together with list 1 above this gives two separate chains, one and two -> three, to be
    // joined.
    writeAt(raw, kDeletedList + 8 * 2, two);
    writeAt(raw, kCapExtent, DiskLoc(0, 0));

    // The lookup itself converts the entry. The cap extent becomes the first extent, the first new
    // record becomes invalid, and list 0 takes the joined chain two -> three -> one.
    NamespaceDetails* d = index->details("test.oldcap");
    EXPECT_EQ(d->capExtent(), DiskLoc(0, 8192));
    EXPECT_FALSE(d->capFirstNewRecord().isValid());
    // One chain: list 2's records, then list 1's.
    EXPECT_EQ(d->deletedListEntry(0), two);
    EXPECT_EQ(two.drec()->nextDeleted(), three);
    EXPECT_EQ(three.drec()->nextDeleted(), one);
    EXPECT_TRUE(one.drec()->nextDeleted().isNull());
    for (int list = 1; list < 19; ++list)
        EXPECT_TRUE(d->deletedListEntry(list).isNull()) << list;
}

TEST(ClientSystemNamespaces, OnlyTheListedCollectionsExactly) {
    struct Case {
        const char* ns;
        bool legal;
    };
    // The whole name has to match: a longer ending or a further part before system is refused.
    // Users and js are accepted in the test database, while roles is accepted in admin and refused
    // in other.
    const Case cases[] = {
        {"local.system.replset", true},    {"test.system.users", true},
        {"admin.system.users", true},      {"admin.system.roles", true},
        {"admin.system.version", true},    {"admin.system.new_users", true},
        {"admin.system.backup_users", true}, {"test.system.js", true},
        {"test.system.profile", false},    {"test.system.indexes", false},
        {"test.system.usersx", false},     {"test.foo.system.users", false},
        {"test.system.jsx", false},        {"test.a.system.js", false},
        {"other.system.roles", false},     {"local.system.replsetx", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isLegalClientSystemNamespace(c.ns, false), c.legal) << c.ns;

    // The second argument leaves the answer alone but has a side effect for system.js: true raises
    // the scope version by one, and false leaves it as it was.
    const long long version = Scope::lastVersion();
    EXPECT_TRUE(isLegalClientSystemNamespace("test.system.js", false));
    EXPECT_EQ(Scope::lastVersion(), version);
    EXPECT_TRUE(isLegalClientSystemNamespace("test.system.js", true));
    EXPECT_EQ(Scope::lastVersion(), version + 1);
}

}  // namespace
}  // namespace telvo
