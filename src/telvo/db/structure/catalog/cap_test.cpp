// The conversion of capped entries of the older layout, whose free records
// were kept in per-size lists, into the one chain of the ring layout; the
// capped allocation's walks over a chain of free records whose links loop;
// the allocation that deletes and merges, held against a plain copy of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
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
constexpr std::size_t kNamespaceDetailsSize = 496;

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
    // The allocation's deletions: the same as the plain one's.
    void deleteCappedDocument(CurrentLocations& at, const DiskLoc& loc) final {
        (void)at;
        deleteCappedDocument(loc);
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

// The catalog entry's capped allocation in a looped entry of one extent,
// where documents and free records lie side by side in generated lengths and
// the chain links the free records in a generated order, against a plain
// copy of it: the same record, and the same bytes of extent and entry after.
class CappedAllocationDifferentialTest : public CappedFreeChainTest {
protected:
    static constexpr int kMinPiece = 24;

    using CappedFreeChainTest::deleteCappedDocument;
    void deleteCappedDocument(const DiskLoc& loc) override {
        ASSERT_LT(_deleted, _documents.size());
        ASSERT_EQ(loc, _documents[_deleted]);
        ++_deleted;
        Extent* e = extents->getExtent(extentLoc, false);
        e->firstRecord = _deleted < _documents.size() ? _documents[_deleted] : DiskLoc();
        index->details("test.capped")->addDeletedRecord(loc.drec(), loc);
    }

    // Lays out the extent's body from random and answers a length to
    // allocate, which fits once every document is deleted.
    int layOut(std::mt19937& random) {
        std::memset(extentBody(), 0, bodyLength());
        std::vector<DiskLoc> free;
        _documents.clear();
        _deleted = 0;
        // From a few long pieces to many short ones.
        const int maxPiece = std::uniform_int_distribution<int>(kMinPiece, bodyLength() / 2)(random);
        int ofs = extentLoc.getOfs() + Extent::HeaderSize;
        const int end = extentLoc.getOfs() + kExtentSize;
        while (ofs < end) {
            int length = std::uniform_int_distribution<int>(kMinPiece / 4, maxPiece / 4)(random) * 4;
            if (end - ofs - length < kMinPiece)
                length = end - ofs;
            const DiskLoc loc(extentLoc.a(), ofs);
            DeletedRecord* d = loc.drec();
            d->lengthWithHeaders() = length;
            d->extentOfs() = extentLoc.getOfs();
            char* data = reinterpret_cast<char*>(d) + Record::HeaderSize;
            for (int k = 0; k < length - Record::HeaderSize; ++k)
                data[k] = static_cast<char>(random());
            (random() % 2 ? free : _documents).push_back(loc);
            ofs += length;
        }
        // A merge, which joins the free records, follows a deletion only.
        if (_documents.empty()) {
            _documents.push_back(free.back());
            free.pop_back();
        }
        std::shuffle(free.begin(), free.end(), random);
        std::shuffle(_documents.begin(), _documents.end(), random);
        for (std::size_t k = 0; k < free.size(); ++k)
            free[k].drec()->nextDeleted() = k + 1 < free.size() ? free[k + 1] : DiskLoc();
        NamespaceDetails* details = index->details("test.capped");
        const DiskLoc head = free.empty() ? DiskLoc() : free[0];
        std::memcpy(reinterpret_cast<char*>(details) + kDeletedListOffset, &head, sizeof(DiskLoc));
        std::memcpy(reinterpret_cast<char*>(details) + kDeletedListOffset + sizeof(DiskLoc), &kInvalid,
                    sizeof(DiskLoc));
        const DiskLoc looped;
        std::memcpy(reinterpret_cast<char*>(details) + kFirstNewInCapExtentOffset, &looped, sizeof(DiskLoc));
        Extent* e = extents->getExtent(extentLoc, false);
        e->firstRecord = _documents.empty() ? DiskLoc() : _documents[0];
        e->lastRecord = _documents.empty() ? DiskLoc() : _documents.back();
        return std::uniform_int_distribution<int>(1, bodyLength() - 2 * kMinPiece)(random);
    }

    char* extentBody() {
        return reinterpret_cast<char*>(extents->getExtent(extentLoc, false)) + Extent::HeaderSize;
    }
    int bodyLength() const {
        return kExtentSize - Extent::HeaderSize;
    }

    // The extent and the entry, byte for byte.
    std::string image() {
        std::string bytes(reinterpret_cast<const char*>(extents->getExtent(extentLoc, false)), kExtentSize);
        bytes.append(reinterpret_cast<const char*>(index->details("test.capped")), kNamespaceDetailsSize);
        return bytes;
    }

    // The plain road, for this entry's shape: allocation from the cap
    // extent, else the oldest document deleted and the extent's free
    // records merged, then the rest of the record split off.
    DiskLoc plainAlloc(int len) {
        NamespaceDetails* details = index->details("test.capped");
        len = (len + 3) & ~3;
        if (!details->cappedLastDelRecLastExtent().isValid())
            setList1(DiskLoc());
        DiskLoc loc;
        for (;;) {
            loc = plainAllocFromCapExtent(details, len);
            if (!loc.isNull())
                break;
            const DiskLoc oldest = details->theCapExtent()->firstRecord;
            EXPECT_FALSE(oldest.isNull());
            if (oldest.isNull())
                return DiskLoc();
            deleteCappedDocument(oldest);
            plainMerge(details);
        }
        const DiskLoc firstNew = loc;
        std::memcpy(reinterpret_cast<char*>(details) + kFirstNewInCapExtentOffset, &firstNew, sizeof(DiskLoc));
        DeletedRecord* r = loc.drec();
        const int left = r->lengthWithHeaders() - len;
        if (left <= 0)
            return loc;
        r->lengthWithHeaders() = len;
        DiskLoc newDelLoc = loc;
        newDelLoc.inc(len);
        DeletedRecord* newDel = newDelLoc.drec();
        newDel->extentOfs() = r->extentOfs();
        newDel->lengthWithHeaders() = left;
        newDel->nextDeleted().Null();
        plainPush(details->firstDeletedInCapExtent(), newDel, newDelLoc);
        return loc;
    }

    static DiskLoc plainAllocFromCapExtent(NamespaceDetails* details, int len) {
        DiskLoc* link = &details->firstDeletedInCapExtent();
        for (DiskLoc i = *link; !i.isNull(); i = *link) {
            DeletedRecord* d = i.drec();
            if (DiskLoc(i.a(), d->extentOfs()) != details->capExtent())
                return DiskLoc();
            if (d->lengthWithHeaders() >= len + 24) {
                *link = d->nextDeleted();
                d->nextDeleted().setInvalid();
                return i;
            }
            link = &d->nextDeleted();
        }
        return DiskLoc();
    }

    static void plainMerge(NamespaceDetails* details) {
        std::vector<std::pair<DiskLoc, DeletedRecord*>> drecs;
        DiskLoc& firstLink = details->firstDeletedInCapExtent();
        DiskLoc i = firstLink;
        while (!i.isNull() && DiskLoc(i.a(), i.drec()->extentOfs()) == details->capExtent()) {
            drecs.emplace_back(i, i.drec());
            i = i.drec()->nextDeleted();
        }
        firstLink = i;
        std::sort(drecs.begin(), drecs.end(), [](const auto& l, const auto& r) {
            return l.first.a() != r.first.a() ? l.first.a() < r.first.a() : l.first.getOfs() < r.first.getOfs();
        });
        for (auto j = drecs.begin(); j != drecs.end();) {
            const DiskLoc a = j->first;
            DeletedRecord* merged = j->second;
            for (++j; j != drecs.end() && j->first.a() == a.a() &&
                      j->first.getOfs() == a.getOfs() + merged->lengthWithHeaders();
                 ++j)
                merged->lengthWithHeaders() += j->second->lengthWithHeaders();
            plainPush(firstLink, merged, a);
        }
    }

    static void plainPush(DiskLoc& firstLink, DeletedRecord* d, const DiskLoc& loc) {
        const unsigned freedMarker = 0xEEEEEEEE;
        std::memcpy(reinterpret_cast<char*>(d) + Record::HeaderSize, &freedMarker, sizeof(freedMarker));
        d->nextDeleted() = firstLink;
        firstLink = loc;
    }

    // Allocates len by the plain road and then, from the same bytes, by the
    // catalog entry's, which must take the same record, delete as many
    // documents and leave the same bytes.
    void allocateAsThePlainRoad(int len, const std::string& label, DiskLoc* taken) {
        const std::string before = image();
        const std::size_t deletedBefore = _deleted;
        const DiskLoc plain = plainAlloc(len);
        const std::string plainImage = image();
        const std::size_t plainDeleted = _deleted;

        std::memcpy(extents->getExtent(extentLoc, false), before.data(), kExtentSize);
        std::memcpy(index->details("test.capped"), before.data() + kExtentSize, kNamespaceDetailsSize);
        _deleted = deletedBefore;
        *taken = index->details("test.capped")->alloc(this, "test.capped", len);
        ASSERT_EQ(*taken, plain) << label << ", length " << len;
        EXPECT_EQ(_deleted, plainDeleted) << label;
        ASSERT_TRUE(image() == plainImage) << label << ", length " << len;
    }

    void setList1(const DiskLoc& value) {
        std::memcpy(reinterpret_cast<char*>(index->details("test.capped")) + kDeletedListOffset + sizeof(DiskLoc),
                    &value, sizeof(DiskLoc));
    }

    static inline const DiskLoc kInvalid = [] {
        DiskLoc loc;
        loc.setInvalid();
        return loc;
    }();

    std::vector<DiskLoc> _documents;
    std::size_t _deleted = 0;
};

TEST_F(CappedAllocationDifferentialTest, AllocationGivesWhatThePlainRoadGives) {
    const int cases = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 20000 : 300;
    std::mt19937 random(20261220);
    for (int c = 0; c < cases; ++c) {
        const int len = layOut(random);
        DiskLoc taken;
        const std::string label = "case " + std::to_string(c) + ", " + std::to_string(_documents.size()) + " documents";
        allocateAsThePlainRoad(len, label, &taken);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// A run of inserts that goes around the extent's ring many times, each
// allocation against the plain road's from the same bytes, the new record
// then the newest document: with entries of one length nearly every merge
// joins the freed record to the free one in front of it, with lengths that
// vary the merges meet every other shape too.
TEST_F(CappedAllocationDifferentialTest, InsertsAroundTheRingGiveWhatThePlainRoadGives) {
    struct RunCase {
        const char* name;
        int minLength;
        int maxLength;
        // Only the two ends of the range, else any length in it.
        bool endsOnly;
    };
    const RunCase runs[] = {
        {"one length", 100, 100, false},
        {"two lengths", 96, 140, true},
        {"mixed lengths", 24, 600, false},
    };
    constexpr int kInserts = 600;
    std::mt19937 random(20261221);
    NamespaceDetails* details = index->details("test.capped");
    for (const RunCase& run : runs) {
        (void)layOut(random);
        std::uniform_int_distribution<int> length(run.minLength, run.maxLength);
        for (int insert = 0; insert < kInserts; ++insert) {
            const int len = run.endsOnly ? (random() % 2 ? run.maxLength : run.minLength) : length(random);
            const DiskLoc unknownFirstNew;
            std::memcpy(reinterpret_cast<char*>(details) + kFirstNewInCapExtentOffset, &unknownFirstNew,
                        sizeof(DiskLoc));
            DiskLoc taken;
            allocateAsThePlainRoad(len, std::string(run.name) + ", insert " + std::to_string(insert), &taken);
            ASSERT_FALSE(HasFatalFailure());
            _documents.push_back(taken);
        }
    }
}

}  // namespace
}  // namespace telvo
