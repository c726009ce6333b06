// The conversion of capped entries of the older layout, whose free records
// were kept in per-size lists, into the one chain of the ring layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/catalog_fixture.h"

namespace telvo {
namespace {

constexpr std::size_t kDeletedListOffset = 16;
constexpr std::size_t kCapExtentOffset = 372;
constexpr std::size_t kFirstNewInCapExtentOffset = 380;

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

}  // namespace
}  // namespace telvo
