// Capped collections end to end: allocation around the ring of extents, the
// document limit, truncation and emptying, through a collection's inserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "telvo/db/catalog/capped_collection.h"
#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Extents of 4096 bytes hold 3920 bytes of records; a capped record of
// 1016 bytes needs 1040 free, so three of these documents fill an extent.
constexpr int kSmallExtent = 4096;
constexpr int kThirdOfExtent = 1000;

class CappedCollectionTest : public unittest::CollectionScanTest {
protected:
    // Inserts documents first .. last, checking after each that the
    // collection holds the newest documents in insertion order, both ways.
    void insertAndCheckOrder(Collection* collection, int first, int last, int size) {
        for (int id = first; id <= last; ++id) {
            locs[id] = insert(collection, id, size);
            const std::vector<int> forward = ids(collection, 1);
            ASSERT_FALSE(forward.empty());
            ASSERT_EQ(forward, range(forward.front(), id)) << "after inserting " << id;
            ASSERT_EQ(ids(collection, -1), range(id, forward.front())) << "after inserting " << id;
            ASSERT_EQ(collection->numRecords(), static_cast<long long>(forward.size()));
        }
    }

    // The free records of the collection's one chain, in chain order.
    static std::vector<DiskLoc> freeChain(Collection* collection) {
        std::vector<DiskLoc> result;
        for (DiskLoc d = collection->details()->cappedAllDeletedRecords(); !d.isNull(); d = d.drec()->nextDeleted())
            result.push_back(d);
        return result;
    }

    std::map<int, DiskLoc> locs;
};

// Generated insert sequences, with truncations among them, through the
// capped allocation. What a sequence leaves is the stored format other
// files rely on: the records' places and order, each extent's ends, the
// free chain in chain order with every free record's length, the cap
// extent and the first new record in it. Each step folds all of it into a
// digest; the table holds the digest of every sequence as the allocation
// has always left it, so that a faster road must leave each byte where the
// plain one did. Every step also checks what must hold of any capped
// collection: a scan returns a run of the newest documents in insertion
// order, both ways, and each extent is tiled exactly by its records and
// the free records of the chain. TELVO_CAPPED_SEQUENCES=<n> runs n more
// sequences from other seeds, which are checked for what must hold only.
class CappedSequenceTest : public CappedCollectionTest {
protected:
    struct Sequence {
        unsigned seed;
        std::vector<int> extentSizes;
        int minSize;
        int maxSize;
        int inserts;
        long long maxDocs;
        // One step in this many truncates after a random document; 0 never.
        int truncateEvery;
    };

    static void fold(std::uint64_t& digest, long long value) {
        for (int i = 0; i < 8; ++i) {
            digest ^= static_cast<std::uint64_t>(value >> (8 * i)) & 0xff;
            digest *= 1099511628211ULL;
        }
    }
    static void fold(std::uint64_t& digest, const DiskLoc& loc) {
        fold(digest, loc.isNull() ? -1 : loc.a());
        fold(digest, loc.getOfs());
    }

    // Folds the collection's stored state into digest and checks what must
    // hold; the newest document inserted is newestId.
    static void foldAndCheck(std::uint64_t& digest, Collection* c, int newestId, const std::string& where) {
        NamespaceDetails* const d = c->details();
        fold(digest, d->capExtent());
        fold(digest, d->capFirstNewRecord());
        fold(digest, d->cappedLastDelRecLastExtent());
        fold(digest, d->numRecords());
        fold(digest, d->dataSize());

        // Each extent's regions, live and free, by offset.
        std::map<DiskLoc, std::vector<std::pair<int, int>>> regions;
        for (const DiskLoc& e : extents(c)) {
            const Extent* x = e.ext();
            fold(digest, x->firstRecord);
            fold(digest, x->lastRecord);
            auto& inExtent = regions[e];
            for (DiskLoc r = x->firstRecord; !r.isNull();) {
                const Record* rec = r.rec();
                fold(digest, r);
                inExtent.emplace_back(r.getOfs(), rec->lengthWithHeaders());
                r = rec->nextOfs() == -1 ? DiskLoc() : DiskLoc(r.a(), rec->nextOfs());
            }
        }
        for (const DiskLoc& f : freeChain(c)) {
            const DeletedRecord* drec = f.drec();
            fold(digest, f);
            fold(digest, drec->lengthWithHeaders());
            regions[DiskLoc(f.a(), drec->extentOfs())].emplace_back(f.getOfs(), drec->lengthWithHeaders());
        }
        ASSERT_EQ(regions.size(), extents(c).size()) << where << ": a free record outside every extent";
        for (auto& [e, inExtent] : regions) {
            std::sort(inExtent.begin(), inExtent.end());
            int next = e.getOfs() + Extent::HeaderSize;
            for (const auto& [ofs, length] : inExtent) {
                ASSERT_EQ(ofs, next) << where << ": extent " << e.toString() << " has a gap or an overlap";
                next = ofs + length;
            }
            ASSERT_EQ(next, e.getOfs() + e.ext()->length) << where << ": extent " << e.toString() << " not tiled";
        }

        const std::vector<int> forward = ids(c, 1);
        ASSERT_FALSE(forward.empty()) << where;
        ASSERT_EQ(forward.back(), newestId) << where;
        ASSERT_EQ(forward, range(forward.front(), newestId)) << where;
        ASSERT_EQ(ids(c, -1), range(newestId, forward.front())) << where;
        ASSERT_EQ(c->numRecords(), static_cast<long long>(forward.size())) << where;
        for (int id : forward)
            fold(digest, id);
    }

    // The roads of an insert into the record store: a document's bytes, the
    // plain road, which asks the collection's allocation size every time,
    // and a document writer that asks for padding, as the oplog's entries
    // come.
    enum class Road { kDocument, kWriter };

    // Writes a document's bytes; pads as the record store's writers do.
    class DocumentWriter : public DocWriter {
    public:
        explicit DocumentWriter(const BSONObj& doc) : _doc(doc) {}
        void write(char* buf) const override {
            std::memcpy(buf, _doc.bytes(), static_cast<std::size_t>(_doc.objsize()));
        }
        std::size_t documentSize() const override {
            return static_cast<std::size_t>(_doc.objsize());
        }

    private:
        const BSONObj _doc;
    };

    static DiskLoc insertBy(Road road, Collection* c, int id, int size) {
        if (road == Road::kDocument)
            return insert(c, id, size);
        const BSONObj doc = numbered(id, size);
        const DocumentWriter writer(doc);
        const StatusWith<DiskLoc> loc = c->insertDocument(&writer, false);
        EXPECT_TRUE(loc.isOK()) << loc.getStatus().toString();
        return loc.isOK() ? loc.getValue() : DiskLoc();
    }

    struct SequenceCase {
        Sequence sequence;
        std::uint64_t digest;
    };

    // Each sequence with the digest of the stored state it has always left.
    static const std::vector<SequenceCase>& sequenceCases() {
        static const std::vector<SequenceCase> cases = {
            // One size: every step of the steady ring deletes alike.
            {{1, {kSmallExtent, kSmallExtent, kSmallExtent}, 150, 150, 300, 0, 0}, 1664320820675224782ULL},
            // Sizes that do not divide the extents: remainders at every end.
            {{2, {kSmallExtent, kSmallExtent, kSmallExtent}, 22, 700, 400, 0, 0}, 125773859305771823ULL},
            {{3, {kSmallExtent, 8192, kSmallExtent * 3}, 22, 2000, 400, 0, 0}, 4805228629959185415ULL},
            // One extent: the ring is one extent wrapping onto itself.
            {{4, {kSmallExtent}, 22, 400, 300, 0, 0}, 8909857236440739745ULL},
            // Sizes close to an extent: several deletions per insert.
            {{5, {kSmallExtent, kSmallExtent, kSmallExtent, kSmallExtent}, 1000, 3800, 200, 0, 0},
             14346012597973330620ULL},
            // A document limit below what the space holds.
            {{6, {kSmallExtent, kSmallExtent, kSmallExtent}, 22, 300, 300, 7, 0}, 2450400320849719417ULL},
            // Truncations before, at and after the first wrap.
            {{7, {kSmallExtent, kSmallExtent, kSmallExtent}, 22, 900, 400, 0, 9}, 1227206883696510345ULL},
            {{8, {kSmallExtent, 8192, kSmallExtent}, 22, 2500, 300, 0, 5}, 18233870554905080147ULL},
        };
        return cases;
    }

    // The number of sequences TELVO_CAPPED_SEQUENCES asks for beyond the
    // table, and the i-th of them, generated from its own seed.
    static int extraSequences() {
        const char* const more = std::getenv("TELVO_CAPPED_SEQUENCES");
        return more ? std::atoi(more) : 0;
    }
    static Sequence extraSequence(int i) {
        std::mt19937 pick(1000 + i);
        Sequence sequence{static_cast<unsigned>(1000 + i), {}, 22, 0, 300, 0, 0};
        const int extentCount = 1 + static_cast<int>(pick() % 4);
        for (int e = 0; e < extentCount; ++e)
            sequence.extentSizes.push_back(kSmallExtent * (1 + static_cast<int>(pick() % 3)));
        sequence.maxSize = 22 + static_cast<int>(pick() % 3000);
        sequence.maxDocs = pick() % 4 == 0 ? 2 + pick() % 20 : 0;
        sequence.truncateEvery = pick() % 2 == 0 ? 3 + static_cast<int>(pick() % 10) : 0;
        return sequence;
    }

    // Runs the sequence in a collection of its own, inserting by road; the
    // digest of every step.
    std::uint64_t run(const std::string& ns, const Sequence& sequence, Road road = Road::kDocument) {
        std::uint64_t digest = 14695981039346656037ULL;
        Collection* c = createCapped(ns, sequence.extentSizes, sequence.maxDocs);
        EXPECT_TRUE(c);
        if (!c)
            return digest;
        locs.clear();
        std::mt19937 random(sequence.seed);
        const unsigned spread = static_cast<unsigned>(sequence.maxSize - sequence.minSize + 1);
        int newest = 0;
        for (int step = 1; step <= sequence.inserts; ++step) {
            const std::string where = ns + " step " + std::to_string(step);
            if (sequence.truncateEvery != 0 && random() % sequence.truncateEvery == 0 && c->numRecords() > 1) {
                // After a document other than the newest, which the
                // truncation removes too, or not.
                const std::vector<int> held = ids(c, 1);
                const int end = held[random() % (held.size() - 1)];
                const bool inclusive = random() % 2 == 0 && end != held.front();
                c->details()->truncateCappedAfter(*c, locs[end], inclusive);
                newest = inclusive ? end - 1 : end;
                // The documents after the new newest are gone; their ids are
                // used again.
                foldAndCheck(digest, c, newest, where + " (truncated)");
                if (::testing::Test::HasFatalFailure())
                    return digest;
            }
            const int id = ++newest;
            const int size = sequence.minSize + static_cast<int>(random() % spread);
            locs[id] = insertBy(road, c, id, size);
            fold(digest, locs[id]);
            foldAndCheck(digest, c, id, where + " (size " + std::to_string(size) + ")");
            if (::testing::Test::HasFatalFailure())
                return digest;
        }
        return digest;
    }
};

TEST_F(CappedSequenceTest, GeneratedSequencesLeaveTheStoredStateTheyAlwaysHave) {
    int n = 0;
    for (const SequenceCase& tc : sequenceCases()) {
        const std::string ns = "test.seq" + std::to_string(n++);
        const std::uint64_t digest = run(ns, tc.sequence);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << tc.sequence.seed;
        EXPECT_EQ(digest, tc.digest) << "seed " << tc.sequence.seed << ": the stored state differs";
    }

    for (int i = 0; i < extraSequences(); ++i) {
        const Sequence sequence = extraSequence(i);
        run("test.more" + std::to_string(i), sequence);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << sequence.seed;
    }
}

// The same sequences through a document writer that asks for padding, the
// road of the oplog's entries, which asks a capped collection for no
// allocation size: each step leaves the stored state the plain road left.
// The sequences TELVO_CAPPED_SEQUENCES adds go through both roads, each
// road in a database of its own, so that the i-th collection of either
// takes the same places in its files.
TEST_F(CappedSequenceTest, ADocumentWriterLeavesThePlainRoadsStoredState) {
    int n = 0;
    for (const SequenceCase& tc : sequenceCases()) {
        const std::string ns = "test.writer" + std::to_string(n++);
        const std::uint64_t digest = run(ns, tc.sequence, Road::kWriter);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << tc.sequence.seed;
        EXPECT_EQ(digest, tc.digest) << "seed " << tc.sequence.seed << ": the stored state differs";
    }
    for (int i = 0; i < extraSequences(); ++i) {
        const Sequence sequence = extraSequence(i);
        const auto runIn = [&](const std::string& database, Road road) {
            const std::string ns = database + ".more" + std::to_string(i);
            Client::Context ctx(ns);
            return run(ns, sequence, road);
        };
        const std::uint64_t plain = runIn("plain", Road::kDocument);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << sequence.seed;
        const std::uint64_t written = runIn("written", Road::kWriter);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << sequence.seed;
        EXPECT_EQ(written, plain) << "seed " << sequence.seed << ": the stored state differs";
    }
}

// A reader awaiting data at a capped collection's end sleeps on the notifier
// of capped inserts: a sleep far longer than the test may take ends at an
// insert into a capped collection; inserts elsewhere do not count.
TEST_F(CappedCollectionTest, AnInsertEndsTheSleepOfWhoeverAwaitsData) {
    Collection* capped = createCapped("test.cap", {kSmallExtent});
    Collection* plain = createWithExtents("test.plain", {kSmallExtent}, false);
    ASSERT_TRUE(capped && plain);
    ChangeNotifier& inserts = cappedInsertNotifier();
    const ChangeNotifier::Version seen = inserts.version();
    insert(plain, 1, kThirdOfExtent);
    EXPECT_EQ(seen, inserts.version());

    auto woken = std::async(std::launch::async, [&] { return inserts.waitForChange(seen, std::chrono::minutes(2)); });
    insert(capped, 1, kThirdOfExtent);
    ASSERT_EQ(std::future_status::ready, woken.wait_for(unittest::kBoundedWait));
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(seen + 1, inserts.version());
}

TEST_F(CappedCollectionTest, FirstPassFillsTheExtentsInRingOrderThenWraps) {
    Collection* c = createCapped("test.cap", {kSmallExtent, kSmallExtent, kSmallExtent});
    ASSERT_TRUE(c);
    ASSERT_EQ(extents(c).size(), 3u);
    for (int id = 1; id <= 9; ++id) {
        insert(c, id, kThirdOfExtent);
        EXPECT_EQ(capExtentIndex(c), (id - 1) / 3) << id;
        EXPECT_FALSE(c->details()->capLooped()) << id;
    }
    EXPECT_EQ(ids(c, 1), range(1, 9));

    // The tenth document wraps to the first extent; its two oldest
    // documents go, the freed space merging until the record fits.
    insert(c, 10, kThirdOfExtent);
    EXPECT_EQ(capExtentIndex(c), 0);
    EXPECT_TRUE(c->details()->capLooped());
    EXPECT_EQ(ids(c, 1), range(3, 10));
    EXPECT_EQ(ids(c, -1), range(10, 3));
}

// A damaged oldest document ages out of a capped collection without
// indexes as any other does, since nothing reads it; with an index its keys
// must be read, and the damaged document is refused, naming its location.
TEST_F(CappedCollectionTest, ADamagedOldestDocumentAgesOutOnlyWhereNothingReadsIt) {
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        const std::string ns = indexed ? "test.indexed" : "test.plain";
        Collection* c = indexed ? create(ns, unittest::Spec()
                                                 .a("capped", true)
                                                 .a("size", 3 * kSmallExtent)
                                                 .a("autoIndexId", true)
                                                 .obj())
                                : createCapped(ns, {kSmallExtent, kSmallExtent, kSmallExtent});
        Client::Context ctx(ns);
        const DiskLoc oldest = insert(c, 1, kThirdOfExtent);
        // {_id: 1, s: "x..."}: the string's length word follows 0x02 's' 0.
        constexpr int kStringLengthAt = 4 + 1 + 4 + 4 + 1 + 2;
        const int damaged = 0x7ffff000;
        std::memcpy(oldest.rec()->data() + kStringLengthAt, &damaged, sizeof damaged);

        std::optional<unittest::ThrownException> refused;
        for (int id = 2; id <= 20 && !refused; ++id)
            refused = thrownException([&] { ASSERT_TRUE(c->insertDocument(numbered(id, kThirdOfExtent), false).isOK()); });
        if (!indexed) {
            EXPECT_FALSE(refused) << refused->message;
            const std::vector<int> left = ids(c, 1);
            ASSERT_FALSE(left.empty());
            EXPECT_GT(left.front(), 1);
            EXPECT_EQ(left.back(), 20);
        } else {
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->code, 22);
            EXPECT_NE(refused->message.find("bad document at "), std::string::npos) << refused->message;
        }
    }
}

TEST_F(CappedCollectionTest, OldestDocumentsGoFirstAcrossManyWraps) {
    Collection* c = createCapped("test.cap", {kSmallExtent, kSmallExtent, kSmallExtent});
    insertAndCheckOrder(c, 1, 40, kThirdOfExtent);
    // Documents of another size land at other offsets of the ring.
    insertAndCheckOrder(c, 41, 80, 300);
    insertAndCheckOrder(c, 81, 100, 1500);
    EXPECT_LE(c->dataSize(), 3 * (kSmallExtent - Extent::HeaderSize));
}

TEST_F(CappedCollectionTest, DocumentLimitDeletesTheOldestBeforeSpaceRunsOut) {
    constexpr int kMaxDocs = 5;
    Collection* c = createCapped("test.cap", {kSmallExtent, kSmallExtent, kSmallExtent}, kMaxDocs);
    EXPECT_EQ(c->details()->maxCappedDocs(), kMaxDocs);
    for (int id = 1; id <= kMaxDocs; ++id)
        insert(c, id, 100);
    EXPECT_EQ(capExtentIndex(c), 0);
    EXPECT_FALSE(c->details()->capLooped());

    // The sixth goes around the ring to the first extent, which ends the
    // first pass, and deletes the oldest document there.
    insert(c, 6, 100);
    EXPECT_EQ(capExtentIndex(c), 0);
    EXPECT_TRUE(c->details()->capLooped());
    EXPECT_EQ(ids(c, 1), range(2, 6));

    for (int id = 7; id <= 40; ++id) {
        insert(c, id, 100);
        ASSERT_EQ(ids(c, 1), range(id - kMaxDocs + 1, id));
    }
}

TEST_F(CappedCollectionTest, DocumentLargerThanTheCollectionIsRefused) {
    Collection* c = createCapped("test.cap", {kSmallExtent});
    insert(c, 1, 100);
    const auto thrown = thrownException([&] { c->insertDocument(numbered(2, 5000), false); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16328);
    EXPECT_EQ(thrown->message, "document is larger than capped size 5016 > 4096");
    EXPECT_EQ(ids(c, 1), range(1, 1));
}

TEST_F(CappedCollectionTest, DocumentLargerThanEveryExtentEmptiesTheRingAndFails) {
    // Smaller than the collection, so not refused up front; no extent can
    // ever hold it.
    Collection* c = createCapped("test.cap", {kSmallExtent, kSmallExtent});
    insert(c, 1, 100);
    insert(c, 2, 100);
    const StatusWith<DiskLoc> loc = c->insertDocument(numbered(3, 5000), false);
    EXPECT_EQ(loc.getStatus().code(), ErrorCode::InternalError);
    EXPECT_EQ(loc.getStatus().reason(), "no space in capped collection");
    EXPECT_EQ(c->numRecords(), 0);
    EXPECT_TRUE(ids(c, 1).empty());
    // What is left still takes documents that fit.
    insertAndCheckOrder(c, 4, 20, kThirdOfExtent);
}

TEST_F(CappedCollectionTest, TruncateAfterRemovesTheNewestDocuments) {
    const struct {
        int end;
        bool inclusive;
        std::vector<int> left;
        int capExtent;
    } cases[] = {
        {5, false, range(1, 5), 1},
        {5, true, range(1, 4), 1},
        {3, false, range(1, 3), 0},
        {4, true, range(1, 3), 0},
        {7, false, range(1, 7), 2},
    };
    int n = 0;
    for (const auto& tc : cases) {
        const std::string ns = "test.trunc" + std::to_string(n++);
        Collection* c = createCapped(ns, {kSmallExtent, kSmallExtent, kSmallExtent});
        locs.clear();
        for (int id = 1; id <= 7; ++id)
            locs[id] = insert(c, id, kThirdOfExtent);
        c->details()->truncateCappedAfter(*c, locs[tc.end], tc.inclusive);
        EXPECT_EQ(ids(c, 1), tc.left) << tc.end << " " << tc.inclusive;
        EXPECT_EQ(capExtentIndex(c), tc.capExtent) << tc.end << " " << tc.inclusive;
        // Allocation goes on from the newest document left.
        insertAndCheckOrder(c, tc.left.back() + 1, tc.left.back() + 30, kThirdOfExtent);
    }
}

TEST_F(CappedCollectionTest, TruncateAfterWorksOnALoopedCollection) {
    Collection* c = createCapped("test.cap", {kSmallExtent, kSmallExtent, kSmallExtent});
    insertAndCheckOrder(c, 1, 23, kThirdOfExtent);
    ASSERT_TRUE(c->details()->capLooped());
    const int oldest = ids(c, 1).front();
    // Back past the first new record of the cap extent into the extent
    // before it.
    c->details()->truncateCappedAfter(*c, locs[19], false);
    EXPECT_EQ(ids(c, 1), range(oldest, 19));
    EXPECT_EQ(ids(c, -1), range(19, oldest));
    insertAndCheckOrder(c, 20, 60, kThirdOfExtent);
}

TEST_F(CappedCollectionTest, TruncateAfterRefusesLinksThatLoop) {
    // Each case damages a collection of three extents whose last is the cap
    // extent and names the truncation that meets the damage.
    const struct {
        const char* name;
        bool looped;
        const char* refusal;
    } cases[] = {
        // Not looped: the cap extent emptied, the chain of free records is
        // walked for the one before the new cap extent's, and its first
        // record links to itself.
        {"a free record linked to itself", false,
         "records, more than the data files can hold, so its links loop"},
        // Looped: the first new record gone, the ring is walked back for an
        // extent with records, and the one before the cap extent is empty
        // and its own predecessor.
        {"an empty extent its own predecessor", true,
         "extents, more than the data files can hold, so the extent links loop"},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Collection* c = createCapped("test.loop" + std::to_string(n++), {kSmallExtent, kSmallExtent, kSmallExtent});
        locs.clear();
        int id = 0;
        DiskLoc end;
        do {
            ++id;
            locs[id] = insert(c, id, kThirdOfExtent);
        } while (capExtentIndex(c) != 2 || c->details()->capLooped() != tc.looped);
        if (tc.looped) {
            ASSERT_EQ(c->details()->capFirstNewRecord(), locs[id]);
            const DiskLoc before = extents(c)[1];
            before.ext()->firstRecord = DiskLoc();
            before.ext()->xprev = before;
        } else {
            const DiskLoc head = freeChain(c).front();
            ASSERT_EQ(DiskLoc(head.a(), head.drec()->extentOfs()), extents(c)[0]);
            head.drec()->nextDeleted() = head;
        }
        const auto thrown = thrownException([&] { c->details()->truncateCappedAfter(*c, locs[id - 1], false); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, ErrorCode::InvalidLength);
        EXPECT_NE(thrown->message.find("test.0"), std::string::npos) << thrown->message;
        EXPECT_NE(thrown->message.find(tc.refusal), std::string::npos) << thrown->message;
    }
}

TEST_F(CappedCollectionTest, TruncateNeverEmptiesTheCollection) {
    Collection* c = createCapped("test.cap", {kSmallExtent});
    const DiskLoc first = insert(c, 1, 100);
    insert(c, 2, 100);
    const auto thrown = thrownException([&] { c->details()->truncateCappedAfter(*c, first, true); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13415);
    EXPECT_EQ(thrown->message, "emptying the collection is not allowed");
    // The newer one went before the refusal.
    EXPECT_EQ(ids(c, 1), range(1, 1));

    insert(c, 3, 100);
    c->details()->truncateCappedAfter(*c, first, false);
    EXPECT_EQ(ids(c, 1), range(1, 1));
}

TEST_F(CappedCollectionTest, EmptyKeepsTheExtentsAndStartsAfresh) {
    Collection* c = createCapped("test.cap", {kSmallExtent, 8192, kSmallExtent}, 20);
    insertAndCheckOrder(c, 1, 30, kThirdOfExtent);
    const std::vector<DiskLoc> before = extents(c);
    ASSERT_TRUE(c->details()->capLooped());

    emptyCappedCollection(c);
    NamespaceDetails* d = c->details();
    EXPECT_EQ(d->numRecords(), 0);
    EXPECT_EQ(d->dataSize(), 0);
    EXPECT_FALSE(d->capLooped());
    EXPECT_EQ(extents(c), before);
    EXPECT_EQ(d->capExtent(), d->firstExtent());
    EXPECT_EQ(d->maxCappedDocs(), 20);
    EXPECT_FALSE(d->cappedLastDelRecLastExtent().isValid());

    // One free record per extent, covering its body, in extent order.
    const std::vector<DiskLoc> chain = freeChain(c);
    ASSERT_EQ(chain.size(), before.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(DiskLoc(chain[i].a(), chain[i].drec()->extentOfs()), before[i]);
        EXPECT_EQ(chain[i].drec()->lengthWithHeaders(), before[i].ext()->length - Extent::HeaderSize);
        EXPECT_TRUE(before[i].ext()->firstRecord.isNull());
    }
    EXPECT_TRUE(ids(c, 1).empty());

    for (int id = 1; id <= 4; ++id)
        insert(c, id, kThirdOfExtent);
    EXPECT_EQ(ids(c, 1), range(1, 4));
    EXPECT_EQ(capExtentIndex(c), 1);
    insertAndCheckOrder(c, 5, 40, kThirdOfExtent);
}

TEST_F(CappedCollectionTest, EmptyRefusesExtentLinksThatLoopAndChangesNothing) {
    Collection* c = createCapped("test.loop", {kSmallExtent, kSmallExtent, kSmallExtent});
    for (int id = 1; id <= 4; ++id)
        insert(c, id, kThirdOfExtent);
    const std::vector<DiskLoc> ring = extents(c);
    const std::vector<DiskLoc> chain = freeChain(c);
    NamespaceDetails* d = c->details();
    const DiskLoc capExtent = d->capExtent();
    // The last extent leads back to the second.
    ring[2].ext()->xnext = ring[1];

    unittest::expectLinksRefused([&] { emptyCappedCollection(c); }, "test.0",
                                 "extents, more than the data files can hold, so the extent links loop");

    ring[2].ext()->xnext = DiskLoc();
    EXPECT_EQ(ids(c, 1), range(1, 4));
    EXPECT_EQ(d->numRecords(), 4);
    EXPECT_EQ(d->capExtent(), capExtent);
    EXPECT_EQ(freeChain(c), chain);
}

TEST_F(CappedCollectionTest, EmptyBuildsTheIndexesAgain) {
    Collection* c = create("test.indexed", unittest::Spec().a("capped", true).a("size", 3 * kSmallExtent).obj());
    ASSERT_EQ(c->getIndexCatalog()->numIndexesTotal(), 1);
    for (int id = 1; id <= 20; ++id)
        insert(c, id, kThirdOfExtent);

    emptyCappedCollection(c);
    EXPECT_EQ(c->numRecords(), 0);
    ASSERT_EQ(c->getIndexCatalog()->numIndexesTotal(), 1);
    ASSERT_TRUE(c->getIndexCatalog()->findIdIndex());

    // The rebuilt _id index is empty: documents removed by the emptying may
    // come back.
    for (int id = 1; id <= 5; ++id)
        insert(c, id, kThirdOfExtent);
    EXPECT_EQ(ids(c, 1), range(1, 5));
    EXPECT_FALSE(c->insertDocument(numbered(5, kThirdOfExtent), false).isOK());
}

TEST_F(CappedCollectionTest, EmptyBuildsATextIndexAgainFromItsStoredSpec) {
    fts::fts_test::runTextSearchInitializers();
    const std::string ns = "test.texts";
    Collection* c = create(ns, unittest::Spec().a("capped", true).a("size", 3 * kSmallExtent).obj());
    const BSONObj spec = DOC("ns" << ns << "key" << DOC("t" << "text") << "name" << "t_text" << "weights"
                                  << DOC("t" << 5));
    ASSERT_TRUE(c->getIndexCatalog()->createIndex(spec, false, false).isOK());

    emptyCappedCollection(c);
    const IndexDescriptor* text = c->getIndexCatalog()->findIndexByName("t_text");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->keyPattern().toString(), "{ _fts: \"text\", _ftsx: 1 }");
    EXPECT_EQ(text->infoObj().getObjectField("weights").toString(), "{ t: 5 }");
}

// Indexes of types that are opened from the data files but never created
// here would be dropped by the emptying and not come back.
TEST_F(CappedCollectionTest, EmptyRefusesAnIndexThatCouldNotBeCreatedAgainAndChangesNothing) {
    struct Stored {
        const char* ns;
        BSONObj key;
        const char* name;
        const char* accessMethod;
        const char* refusal;
    };
    // Database "old" keeps the older format, whose files may hold indexes
    // of types unknown here, served as plain B-trees.
    const Stored stored[] = {
        {"old.unknown", DOC("u" << "someType"), "u_someType", "", "Unknown index plugin 'someType'"},
    };
    for (const Stored& s : stored) {
        Collection* c = create(
            s.ns, unittest::Spec().a("capped", true).a("size", 3 * kSmallExtent).a("autoIndexId", true).obj());
        Client::Context ctx(s.ns);
        for (int id = 1; id <= 5; ++id)
            insert(c, id, kThirdOfExtent);
    }

    for (const Stored& s : stored) {
        SCOPED_TRACE(s.ns);
        addIndexSlot(s.ns, s.key, s.name);
        Client::Context ctx(s.ns);
        Collection* c = ctx.db()->getCollection(s.ns);
        ASSERT_EQ(c->getIndexCatalog()->accessMethodNameFor(s.key), s.accessMethod);
        const DiskLoc capExtent = c->details()->capExtent();

        const auto thrown = thrownException([&] { emptyCappedCollection(c); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, ErrorCode::CannotCreateIndex);
        EXPECT_NE(thrown->message.find(s.refusal), std::string::npos) << thrown->message;

        c = ctx.db()->getCollection(s.ns);
        EXPECT_EQ(ids(c, 1), range(1, 5));
        EXPECT_EQ(c->numRecords(), 5);
        EXPECT_EQ(c->details()->capExtent(), capExtent);
        std::vector<std::string> listed;
        IndexCatalog::IndexIterator it = c->getIndexCatalog()->getIndexIterator(true);
        while (it.more())
            listed.push_back(it.next()->indexName());
        EXPECT_EQ(listed, (std::vector<std::string>{"_id_", s.name}));
        EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection(ctx.db()->indexesName()), DOC("ns" << s.ns)), 2);
        // The _id index still holds the documents' keys.
        EXPECT_FALSE(c->insertDocument(numbered(5, kThirdOfExtent), false).isOK());
    }
}

TEST_F(CappedCollectionTest, EmptyRefusesACollectionThatIsNotCapped) {
    Collection* c = create("test.plain", unittest::Spec().a("autoIndexId", false).obj());
    const auto thrown = thrownException([&] { emptyCappedCollection(c); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13424);
}

// The scan fixture's collections and helpers, without its lock: the test
// takes its own read and write locks.
class OldCappedLayoutTest : public unittest::CollectionScanTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
    }
    void TearDown() override {
        DatabaseTest::TearDown();
    }
};

// An entry of the older capped layout (cap extent at 0:0, free records in
// per-size lists) is read as it is stored, in extent order, and converted
// by the first write, even through a collection object a reader opened.
TEST_F(OldCappedLayoutTest, ReadersLeaveItAsStoredAndTheFirstWriteConvertsIt) {
    constexpr std::size_t kDeletedList = 16;
    constexpr std::size_t kCapExtent = 372;
    constexpr std::size_t kFirstNewInCapExtent = 380;
    constexpr int kEntrySize = 496;
    const std::string ns = "test.old";
    std::string stored;
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        Collection* collection = createCapped(ns, {kSmallExtent, kSmallExtent});
        ASSERT_NE(collection, nullptr);
        for (int id = 0; id < 3; ++id)
            insert(collection, id, kThirdOfExtent);
        NamespaceDetails* d = collection->details();
        // The one chain becomes the list of bucket 5; a first-new record is
        // left that would make the ring layout read as looped.
        char* raw = static_cast<char*>(getDur().writingPtr(d, kEntrySize));
        const DiskLoc chain = d->cappedAllDeletedRecords();
        const DiskLoc none;
        const DiskLoc oldCap(0, 0);
        const DiskLoc firstRecord = d->firstExtent().ext()->firstRecord;
        std::memcpy(raw + kDeletedList + 8 * 5, &chain, sizeof(DiskLoc));
        std::memcpy(raw + kDeletedList, &none, sizeof(DiskLoc));
        std::memcpy(raw + kDeletedList + 8, &none, sizeof(DiskLoc));
        std::memcpy(raw + kCapExtent, &oldCap, sizeof(DiskLoc));
        std::memcpy(raw + kFirstNewInCapExtent, &firstRecord, sizeof(DiskLoc));
        stored.assign(raw, kEntrySize);
    }
    closeAll();

    Collection* opened = nullptr;
    {
        Client::ReadContext ctx(ns);
        opened = ctx.ctx().db()->getCollection(ns);
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(opened->details()->isOldCappedLayout());
        EXPECT_FALSE(opened->details()->capLooped());
        EXPECT_EQ(ids(opened, 1), range(0, 2));
        EXPECT_EQ(ids(opened, -1), range(2, 0));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->details()), kEntrySize), stored);
    }

    Lock::GlobalWrite lk;
    Client::Context ctx(ns);
    Collection* collection = ctx.db()->getCollection(ns);
    ASSERT_EQ(collection, opened);
    insert(collection, 3, kThirdOfExtent);
    EXPECT_FALSE(collection->details()->isOldCappedLayout());
    EXPECT_GE(capExtentIndex(collection), 0);
    EXPECT_TRUE(collection->details()->deletedListEntry(5).isNull());
    EXPECT_EQ(ids(collection, 1), range(0, 3));
}

}  // namespace
}  // namespace telvo
