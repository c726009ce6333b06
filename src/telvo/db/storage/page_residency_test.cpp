#include "telvo/db/storage/page_residency.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

using residency::PageHistory;
using residency::PageSlice;

TEST(PageResidency, RegionHashFollowsTheStoredRule) {
    struct Case {
        std::uint64_t region;
        int hash;
    };
    const Case cases[] = {{0, 633}, {1, 1016}, {0xffffffffffffffffULL, 256}, {0x123456789abcdef0ULL, 39}};
    for (const Case& c : cases) {
        EXPECT_EQ(residency::regionHash(c.region), c.hash) << c.region;
        EXPECT_EQ(residency::pageHistoryIndex(c.region), c.hash % 128);
    }
}

// Regions that share one hash, so that they share one probe chain.
std::vector<std::uint64_t> collidingRegions(std::size_t count) {
    std::map<int, std::vector<std::uint64_t>> byHash;
    for (std::uint64_t region = 1;; ++region) {
        auto& regions = byHash[residency::regionHash(region)];
        regions.push_back(region);
        if (regions.size() == count)
            return regions;
    }
}

TEST(PageResidency, SliceProbesTwentyEntriesAtMost) {
    auto slice = std::make_unique<PageSlice>();
    slice->reset();
    const std::vector<std::uint64_t> regions = collidingRegions(21);
    const int hash = residency::regionHash(regions[0]);
    EXPECT_EQ(slice->get(regions[0], 3, hash), PageSlice::Answer::Absent);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(slice->mark(regions[i], 3, hash));
    EXPECT_FALSE(slice->mark(regions[20], 3, hash));
    EXPECT_EQ(slice->get(regions[19], 3, hash), PageSlice::Answer::In);
    EXPECT_EQ(slice->get(regions[19], 4, hash), PageSlice::Answer::Out);
    EXPECT_EQ(slice->get(regions[20], 3, hash), PageSlice::Answer::Absent);
}

class PageHistoryTest : public ::testing::Test {
protected:
    // Fills the current slice's chain of one hash with fresh regions until
    // the table has to rotate.
    void rotate() {
        const int before = history->currentSlice();
        for (std::uint64_t region : collidingRegions(21 * (++_rotations))) {
            if (_used.insert(region).second)
                history->access(region, 0, false);
            if (history->currentSlice() != before)
                return;
        }
        FAIL() << "the table did not rotate";
    }
    std::unique_ptr<PageHistory> history = std::make_unique<PageHistory>();

private:
    int _rotations = 0;
    std::set<std::uint64_t> _used;
};

TEST_F(PageHistoryTest, APageIsKnownFromItsSecondAccess) {
    EXPECT_FALSE(history->access(7, 5, false));
    EXPECT_TRUE(history->access(7, 5, false));
    EXPECT_FALSE(history->access(7, 6, false));
    EXPECT_TRUE(history->access(7, 6, true));
}

TEST_F(PageHistoryTest, AFullChainRotatesToAFreshSlice) {
    EXPECT_EQ(history->currentSlice(), 0);
    rotate();
    EXPECT_EQ(history->currentSlice(), 1);
}

TEST_F(PageHistoryTest, HalfWindowLooksAtTheFiveSlicesFromTheCurrentOne) {
    const std::uint64_t region = 3;
    history->access(region, 0, false);  // marked in slice 0
    for (int i = 0; i < 5; ++i)
        rotate();
    ASSERT_EQ(history->currentSlice(), 5);
    // Slice 0 lies outside slices 5 to 9: the half window does not see it.
    EXPECT_FALSE(history->access(region, 0, true));
    // Now marked in the current slice as well.
    EXPECT_TRUE(history->access(region, 0, true));
}

TEST_F(PageHistoryTest, AKnownRegionGetsTheNewPageInItsOwnSlice) {
    const std::uint64_t region = 3;
    history->access(region, 0, false);
    rotate();
    ASSERT_EQ(history->currentSlice(), 1);
    EXPECT_FALSE(history->access(region, 9, false));
    auto copies = std::make_unique<PageSlice[]>(residency::kSlicesPerHistory);
    history->copySlices(copies.get());
    const int hash = residency::regionHash(region);
    EXPECT_EQ(copies[0].get(region, 9, hash), PageSlice::Answer::In);
    EXPECT_EQ(copies[1].get(region, 9, hash), PageSlice::Answer::Absent);
}

// The slices of two tables hold the same reset times and entries.
void expectSameSlices(PageHistory& a, PageHistory& b) {
    auto slicesA = std::make_unique<PageSlice[]>(residency::kSlicesPerHistory);
    auto slicesB = std::make_unique<PageSlice[]>(residency::kSlicesPerHistory);
    a.copySlices(slicesA.get());
    b.copySlices(slicesB.get());
    for (int s = 0; s < residency::kSlicesPerHistory; ++s) {
        EXPECT_EQ(slicesA[s].lastReset(), slicesB[s].lastReset()) << s;
        for (int e = 0; e < residency::kSliceEntries; ++e) {
            ASSERT_EQ(slicesA[s].entry(e).region, slicesB[s].entry(e).region) << s << " " << e;
            ASSERT_EQ(slicesA[s].entry(e).bits, slicesB[s].entry(e).bits) << s << " " << e;
        }
    }
}

// The table made in zero-filled storage is the one whose slices the
// constructor clears, and answers as it does over the same accesses.
TEST(PageHistoryInZeroedStorage, AnswersAsTheClearedTable) {
    // Made from now, so that neither ages while the test runs.
    const long long resetSeconds = 1000;
    const long long rotationMillis = residency::clockMillis();
    struct FreeTable {
        void operator()(PageHistory* table) const {
            PageHistory::freeZeroedStorage(table);
        }
    };
    const std::unique_ptr<PageHistory, FreeTable> zeroed(PageHistory::makeInZeroedStorage(resetSeconds, rotationMillis));
    const auto cleared = std::make_unique<PageHistory>(resetSeconds, rotationMillis);
    expectSameSlices(*zeroed, *cleared);
    std::mt19937_64 random(77);
    for (int i = 0; i < 4000; ++i) {
        // Few regions, so that pages repeat and chains fill.
        const std::uint64_t region = 1 + random() % 3000;
        const int bit = static_cast<int>(random() % 64);
        const bool halfWindow = random() % 2 == 0;
        ASSERT_EQ(zeroed->access(region, bit, halfWindow), cleared->access(region, bit, halfWindow)) << i;
        ASSERT_EQ(zeroed->currentSlice(), cleared->currentSlice()) << i;
    }
    EXPECT_GT(cleared->currentSlice(), 0);
}

// The table against a plain model of its rules over generated accesses:
// ten slices of 1024 entries, each probed from the region's hash for at
// most 20 entries and stopping at an empty one; the window's slices are
// asked from the current one in turn, the first that knows the region
// answers (and takes the page), and a region none knows is marked in the
// current slice, which rotates when its chain is full. Few regions of few
// hashes, so that chains fill, slices rotate and regions live in several
// slices at once; both windows are asked.
TEST(PageHistory, AnswersAsAPlainModelOfItsSlices) {
    struct Entry {
        std::uint64_t region = 0;
        std::uint64_t bits = 0;
    };
    using Slice = std::vector<Entry>;
    std::vector<Slice> model(residency::kSlicesPerHistory, Slice(residency::kSliceEntries));
    int current = 0;
    int rotations = 0;
    // The entry of the region's chain: the region's own, else the first
    // empty one; null when the chain holds 20 other regions.
    const auto find = [](Slice& slice, std::uint64_t region, int hash) -> Entry* {
        for (int i = 0; i < residency::kMaxProbes; ++i) {
            Entry& e = slice[(hash + i) % residency::kSliceEntries];
            if (e.region == 0 || e.region == region)
                return &e;
        }
        return nullptr;
    };
    const auto modelAccess = [&](std::uint64_t region, int bit, bool halfWindow) {
        const int hash = residency::regionHash(region);
        const std::uint64_t mask = std::uint64_t{1} << bit;
        for (int i = 0; i < (halfWindow ? 5 : residency::kSlicesPerHistory); ++i) {
            Entry* e = find(model[(current + i) % residency::kSlicesPerHistory], region, hash);
            if (e != nullptr && e->region == region) {
                const bool known = (e->bits & mask) != 0;
                e->bits |= mask;
                return known;
            }
        }
        Entry* e = find(model[current], region, hash);
        if (e == nullptr) {
            current = (current + 1) % residency::kSlicesPerHistory;
            ++rotations;
            model[current].assign(residency::kSliceEntries, Entry{});
            e = find(model[current], region, hash);
        }
        e->region = region;
        e->bits |= mask;
        return false;
    };
    // The regions of one hash, met in waves of ten that move on every 40
    // steps, so that each wave brings new regions to a chain, beside
    // regions of other hashes.
    std::vector<std::uint64_t> sameHash;
    for (std::uint64_t region = 1; sameHash.size() < 160; ++region) {
        if (residency::regionHash(region) == residency::regionHash(1))
            sameHash.push_back(region);
    }
    const auto history = std::make_unique<PageHistory>(1000, residency::clockMillis());
    std::mt19937_64 random(20261220);
    for (int step = 0; step < 6000; ++step) {
        const std::uint64_t region = random() % 4 == 0 ? 1 + random() % 2000
                                                       : sameHash[(step / 40 + random() % 10) % sameHash.size()];
        const int bit = static_cast<int>(random() % 4);
        const bool halfWindow = random() % 2 == 0;
        ASSERT_EQ(history->access(region, bit, halfWindow), modelAccess(region, bit, halfWindow)) << step;
        ASSERT_EQ(history->currentSlice(), current) << step;
    }
    EXPECT_GT(rotations, residency::kSlicesPerHistory);
}

TEST(ThreadPageCache, RemembersFourSuperpagesPerBucket) {
    std::thread([] {
        // Superpages 32 apart share a bucket.
        const std::uintptr_t base = 0x7f0000000000ULL;
        const auto superpage = [&](int i) { return base + static_cast<std::uintptr_t>(i) * 32 * 65536; };
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(residency::threadPageCacheSeen(superpage(i))) << i;
        EXPECT_TRUE(residency::threadPageCacheSeen(superpage(4)));
        EXPECT_TRUE(residency::threadPageCacheSeen(superpage(1)));
        // The first one inserted was dropped for the fifth.
        EXPECT_FALSE(residency::threadPageCacheSeen(superpage(0)));
        // Another page of a remembered superpage is a new bit of its word.
        EXPECT_FALSE(residency::threadPageCacheSeen(superpage(4) + 4096));
        EXPECT_TRUE(residency::threadPageCacheSeen(superpage(4) + 4096));
    }).join();
}

// The thread's cache against a plain model of it over generated addresses:
// 32 buckets of at most four superpages, the newest first, each with the
// set of its pages seen. Five superpages fall to each bucket, so words are
// dropped and their pages found unseen again. With revisits, half the
// addresses lie on the page just checked, and each step asks seen or
// threadPageCacheSeen as the generator chooses.
void checkThreadCacheAgainstItsModel(bool revisits, bool (*seen)(std::uintptr_t), std::uint64_t seed) {
    std::thread([&] {
        struct Word {
            std::uintptr_t superpage;
            std::set<int> pages;
        };
        std::vector<std::deque<Word>> model(32);
        std::mt19937_64 random(seed);
        const std::uintptr_t base = 0x7e0000000000ULL;
        std::uintptr_t superpage = base;
        int page = 0;
        for (int step = 0; step < 100000; ++step) {
            if (!revisits || step == 0 || random() % 2 == 0) {
                superpage = base + (random() % 160) * 65536;
                page = static_cast<int>(random() % 16);
            }
            const std::uintptr_t address = superpage + static_cast<std::uintptr_t>(page) * 4096 + random() % 4096;
            std::deque<Word>& bucket = model[(address >> 16) % 32];
            bool expected = false;
            bool known = false;
            for (Word& word : bucket) {
                if (word.superpage == superpage) {
                    known = true;
                    expected = !word.pages.insert(page).second;
                    break;
                }
            }
            if (!known) {
                bucket.push_front(Word{superpage, {page}});
                if (bucket.size() > 4)
                    bucket.pop_back();
            }
            const bool answer = revisits && random() % 4 == 0 ? residency::threadPageCacheSeen(address) : seen(address);
            ASSERT_EQ(answer, expected) << "step " << step << " address " << address;
        }
    }).join();
}

TEST(ThreadPageCache, AnswersAsAPlainModelOverGeneratedAddresses) {
    checkThreadCacheAgainstItsModel(false, residency::threadPageCacheSeen, 20261217);
}

// The in-line answer for the page checked last against the same model.
TEST(ThreadPageCache, QuickAnswersAsThePlainModelOverRevisitedPages) {
    checkThreadCacheAgainstItsModel(true, residency::threadPageCacheSeenQuickly, 20261220);
}

TEST(WorkingSet, ReportIsAnEstimateOfMarkedPages) {
    residency::pageHistoryOf(11).access(11, 1, false);
    BSONObjBuilder b;
    residency::appendWorkingSetInfo(b);
    const BSONObj report = b.obj();
    EXPECT_EQ(report.getField("note").str(), "thisIsAnEstimate");
    EXPECT_EQ(report.getField("pagesInMemory").type(), NumberInt);
    EXPECT_GE(report.getField("pagesInMemory").numberInt(), 1);
    EXPECT_TRUE(report.getField("computationTimeMicros").isNumber());
    EXPECT_EQ(report.getField("overSeconds").type(), NumberInt);
    EXPECT_GE(report.getField("overSeconds").numberInt(), 0);
    EXPECT_TRUE(pageResidencyChecksSupported);
}

TEST(ResidencyClock, RunsWithoutAListener) {
    const long long first = residency::clockMillis();
    EXPECT_GT(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(residency::clockMillis() - first, 10);
}

}  // namespace
}  // namespace telvo
