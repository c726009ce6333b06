// The conversion of capped entries of the older layout, whose free records
// were kept in per-size lists, into the one chain of the ring layout; the
// capped allocation's walks over a chain of free records whose links loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/capped_documents.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/catalog_fixture.h"

namespace telvo {
namespace {

constexpr std::size_t kDeletedListOffset = 16;
constexpr std::size_t kCapExtentOffset = 372;
constexpr std::size_t kFirstNewInCapExtentOffset = 380;

// The refusal of a chain of free records whose links loop, past bound.
void expectLoopRefused(const DBException& e, const std::string& bound) {
    EXPECT_EQ(e.getCode(), ErrorCode::InvalidLength);
    EXPECT_NE(std::string(e.what()).find("test.0"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(bound + ", so its links loop"), std::string::npos) << e.what();
}

class OldCappedLayoutTest : public unittest::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        area = extents->getFile(0)->allocExtentArea(Extent::MinSize);
    }

    // A free record at offset ofs of the area, linked to next.
    DiskLoc freeRecord(int ofs, const DiskLoc& next) {
        const DiskLoc loc(area.a(), area.getOfs() + ofs);
        DeletedRecord* d = loc.drec();
        d->lengthWithHeaders() = 64;
        d->extentOfs() = area.getOfs();
        d->nextDeleted() = next;
        return loc;
    }

    static void setField(NamespaceDetails* d, std::size_t offset, const DiskLoc& value) {
        std::memcpy(reinterpret_cast<char*>(d) + offset, &value, sizeof(value));
    }

    static std::vector<DiskLoc> chain(const NamespaceDetails* d) {
        std::vector<DiskLoc> result;
        for (DiskLoc i = d->cappedAllDeletedRecords(); !i.isNull(); i = i.drec()->nextDeleted())
            result.push_back(i);
        return result;
    }

    DiskLoc area;
};

TEST_F(OldCappedLayoutTest, ListsAreJoinedInFrontOfListZeroOnLookup) {
    index->add_ns("test.old", area, true);
    NamespaceDetails* d = index->details("test.old");
    const DiskLoc a = freeRecord(200, DiskLoc());
    const DiskLoc b2 = freeRecord(400, DiskLoc());
    const DiskLoc b1 = freeRecord(300, b2);
    const DiskLoc c = freeRecord(500, DiskLoc());
    setField(d, kDeletedListOffset + 8 * 0, a);
    setField(d, kDeletedListOffset + 8 * 1, b1);
    setField(d, kDeletedListOffset + 8 * 3, c);
    setField(d, kCapExtentOffset, DiskLoc(0, 0));
    setField(d, kFirstNewInCapExtentOffset, DiskLoc(0, 8192));

    d = index->details("test.old");
    EXPECT_EQ(chain(d), (std::vector<DiskLoc>{c, b1, b2, a}));
    for (int list = 1; list < Buckets; ++list)
        EXPECT_TRUE(d->deletedListEntry(list).isNull()) << list;
    EXPECT_EQ(d->capExtent(), area);
    EXPECT_FALSE(d->capFirstNewRecord().isValid());

    // Converted once: a second lookup changes nothing.
    d = index->details("test.old");
    EXPECT_EQ(chain(d), (std::vector<DiskLoc>{c, b1, b2, a}));
}

TEST_F(OldCappedLayoutTest, ListsWhoseLinksLoopAreRefusedBeforeAnythingIsWritten) {
    // Each case links the free records at the offsets of offsets, in order,
    // into list 3, the last to next, an index into them; list 1 is sound.
    const struct {
        const char* name;
        std::vector<int> offsets;
        int next;
    } cases[] = {
        {"a record linked to itself", {300}, 0},
        {"a loop behind a sound start", {300, 400, 500}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ns = "test.old" + std::to_string(n++);
        index->add_ns(ns, area, true);
        NamespaceDetails* d = index->details(ns);
        std::vector<DiskLoc> looped;
        for (const int ofs : c.offsets)
            looped.push_back(freeRecord(ofs, DiskLoc()));
        for (std::size_t i = 0; i + 1 < looped.size(); ++i)
            looped[i].drec()->nextDeleted() = looped[i + 1];
        looped.back().drec()->nextDeleted() = looped[c.next];
        const DiskLoc sound = freeRecord(200, DiskLoc());
        setField(d, kDeletedListOffset + 8 * 1, sound);
        setField(d, kDeletedListOffset + 8 * 3, looped.front());
        setField(d, kCapExtentOffset, DiskLoc(0, 0));
        setField(d, kFirstNewInCapExtentOffset, DiskLoc(0, 8192));
        std::vector<char> entry(reinterpret_cast<const char*>(d), reinterpret_cast<const char*>(d) + sizeof(*d));

        try {
            index->details(ns);
            ADD_FAILURE() << "no error";
        } catch (const DBException& e) {
            expectLoopRefused(e, "more than the data files can hold");
        }
        EXPECT_EQ(std::memcmp(entry.data(), d, entry.size()), 0);
        EXPECT_TRUE(sound.drec()->nextDeleted().isNull());
        EXPECT_EQ(looped.back().drec()->nextDeleted(), looped[c.next]);
    }
}

TEST_F(OldCappedLayoutTest, EntriesOfTheRingLayoutAreLeftAsTheyAre) {
    index->add_ns("test.new", area, true);
    NamespaceDetails* d = index->details("test.new");
    const DiskLoc a = freeRecord(200, DiskLoc());
    const DiskLoc b = freeRecord(300, DiskLoc());
    setField(d, kDeletedListOffset + 8 * 0, a);
    setField(d, kDeletedListOffset + 8 * 1, b);

    d = index->details("test.new");
    EXPECT_EQ(chain(d), std::vector<DiskLoc>{a});
    EXPECT_EQ(d->cappedLastDelRecLastExtent(), b);
    EXPECT_EQ(d->capExtent(), area);

    // A capped entry that has no extent yet is looked up too.
    index->add_ns("test.bare", DiskLoc(), true);
    ASSERT_NE(index->details("test.bare"), nullptr);
    EXPECT_TRUE(index->details("test.bare")->capExtent().isNull());
}

// A capped entry of one extent whose free records a case lays out; nothing
// is ever deleted from it.
class CappedFreeChainTest : public unittest::CatalogTest, public CappedDocuments {
protected:
    static constexpr int kExtentSize = 16384;
    static constexpr int kSmallRecord = 32;
    static constexpr int kAllocation = 200;

    void SetUp() override {
        CatalogTest::SetUp();
        extentLoc = extents->getFile(0)->allocExtentArea(kExtentSize);
        Extent* e = extents->getExtent(extentLoc, false);
        e->init("test.capped", kExtentSize, extentLoc.a(), extentLoc.getOfs(), true);
        index->add_ns("test.capped", extentLoc, true);
    }

    long long cappedStorageSize() const override {
        return kExtentSize;
    }
    void deleteCappedDocument(const DiskLoc& loc) override {
        ADD_FAILURE() << "deleted " << loc.toString();
    }

    // Free records of the given lengths laid side by side from the extent's
    // body, the chain following next (indexes into the result; -1 ends it),
    // its head the first.
    std::vector<DiskLoc> layFreeRecords(const std::vector<int>& lengths, const std::vector<int>& next) {
        std::vector<DiskLoc> locs;
        int ofs = extentLoc.getOfs() + Extent::HeaderSize;
        for (const int length : lengths) {
            locs.emplace_back(extentLoc.a(), ofs);
            ofs += length;
        }
        for (std::size_t i = 0; i < locs.size(); ++i) {
            DeletedRecord* d = locs[i].drec();
            d->lengthWithHeaders() = lengths[i];
            d->extentOfs() = extentLoc.getOfs();
            d->nextDeleted() = next[i] < 0 ? DiskLoc() : locs[static_cast<std::size_t>(next[i])];
        }
        NamespaceDetails* details = index->details("test.capped");
        std::memcpy(reinterpret_cast<char*>(details) + kDeletedListOffset, &locs[0], sizeof(DiskLoc));
        return locs;
    }

    // A free record of length bytes at offset ofs of the extent, outside
    // the chain.
    DiskLoc looseFreeRecord(int ofs, int length) {
        const DiskLoc loc(extentLoc.a(), extentLoc.getOfs() + ofs);
        DeletedRecord* d = loc.drec();
        d->lengthWithHeaders() = length;
        d->extentOfs() = extentLoc.getOfs();
        d->nextDeleted() = DiskLoc();
        return loc;
    }

    struct LoopCase {
        const char* name;
        std::vector<int> lengths;
        std::vector<int> next;
    };
    static const std::vector<LoopCase>& loopCases() {
        static const std::vector<LoopCase> cases = {
            {"a record linked to itself", {kSmallRecord}, {0}},
            {"two records linked to each other", {kSmallRecord, kSmallRecord}, {1, 0}},
            {"a loop behind a sound start", {kSmallRecord, kSmallRecord, kSmallRecord}, {1, 2, 1}},
        };
        return cases;
    }

    DiskLoc extentLoc;
};

TEST_F(CappedFreeChainTest, ALoopOfTooSmallFreeRecordsIsRefusedNamingTheDataFile) {
    for (const auto& c : loopCases()) {
        SCOPED_TRACE(c.name);
        layFreeRecords(c.lengths, c.next);
        try {
            index->details("test.capped")->cappedAlloc(*this, "test.capped", kAllocation);
            ADD_FAILURE() << "no error";
        } catch (const DBException& e) {
            expectLoopRefused(e, "more than it can hold");
        }
    }
}

TEST_F(CappedFreeChainTest, ALoopMetWhileExtentsAreAddedIsRefusedBeforeTheRecordJoins) {
    // A fresh entry is still adding extents: a freed record goes to the
    // chain's end.
    constexpr int kLooseOffset = 4096;
    for (const auto& c : loopCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<DiskLoc> locs = layFreeRecords(c.lengths, c.next);
        NamespaceDetails* details = index->details("test.capped");
        ASSERT_FALSE(details->cappedLastDelRecLastExtent().isValid());
        const DiskLoc loose = looseFreeRecord(kLooseOffset, kAllocation);
        loose.drec()->nextDeleted() = locs[0];
        std::vector<DiskLoc> links;
        for (const DiskLoc& loc : locs)
            links.push_back(loc.drec()->nextDeleted());
        try {
            details->addDeletedRecord(loose.drec(), loose);
            ADD_FAILURE() << "no error";
        } catch (const DBException& e) {
            expectLoopRefused(e, "more than the data files can hold");
        }
        for (std::size_t i = 0; i < locs.size(); ++i)
            EXPECT_EQ(locs[i].drec()->nextDeleted(), links[i]) << i;
        EXPECT_EQ(loose.drec()->nextDeleted(), locs[0]);
    }
}

TEST_F(CappedFreeChainTest, ALongSoundChainIsWalkedToTheRecordThatFits) {
    // More small records than a walk meets before it reads the extent's
    // length, then one that fits.
    constexpr int kSmallRecords = 200;
    std::vector<int> lengths(kSmallRecords, kSmallRecord);
    std::vector<int> next;
    for (int i = 0; i < kSmallRecords; ++i)
        next.push_back(i + 1);
    lengths.push_back(kExtentSize - Extent::HeaderSize - kSmallRecords * kSmallRecord - kAllocation);
    next.push_back(-1);
    const std::vector<DiskLoc> locs = layFreeRecords(lengths, next);

    // While extents are added, a freed record is put behind them all ...
    NamespaceDetails* details = index->details("test.capped");
    const DiskLoc last = looseFreeRecord(kExtentSize - kAllocation, kAllocation);
    details->addDeletedRecord(last.drec(), last);
    EXPECT_EQ(locs.back().drec()->nextDeleted(), last);
    // ... and allocation takes the first record that fits.
    EXPECT_EQ(details->cappedAlloc(*this, "test.capped", kAllocation), locs.back());
}

}  // namespace
}  // namespace telvo
