/*
 * Exercises the sorter through its order, its memory budget, the lifetime of its spill files and
 * its interrupt checks, and then the byte format of spilled keys and locations. Tests that build a
 * sorter first point the data path at a temporary directory, since the sorter reads that path when
 * constructed. The interrupt tests kill the current operation and reset it at the end, so that
 * later tests do not start with a killed one.
 */
#include "telvo/db/sorter/bson_obj_external_sorter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "telvo/bson/ordering.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/sorter/bson_sorter_traits.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::shellDoc;
using unittest::TempDir;
using unittest::thrownException;

// The order of a version-1 B-tree bulk build: keys by the index's Ordering
// without field names, then record locations by file and offset.
class OrderingComparison : public ExternalSortComparison {
public:
    explicit OrderingComparison(const BSONObj& keyPattern) : _ordering(Ordering::fromKeyPattern(keyPattern)) {}
    // The location breaks ties between equal keys, which gives them one fixed order: file first,
    // and the offset only within the same file. So (0, 900) comes before (1, 8).
    int compare(const ExternalSortDatum& l, const ExternalSortDatum& r) const override {
        const int byKey = l.first.woCompare(r.first, _ordering, false);
        if (byKey != 0)
            return byKey;
        if (l.second.a() != r.second.a())
            return l.second.a() < r.second.a() ? -1 : 1;
        return l.second.getOfs() < r.second.getOfs() ? -1 : (l.second.getOfs() > r.second.getOfs() ? 1 : 0);
    }

private:
    Ordering _ordering;
};

// Points the data path at a fresh directory for one test.
class DbPathScope {
public:
    // Has to be declared before the sorter of a test: the sorter picks up the path in its
    // constructor, and its files should be gone before the directory is removed.
    DbPathScope() : _dir("dbpath"), _saved(storageGlobalParams.dbpath) {
        storageGlobalParams.dbpath = _dir.path().string();
    }
    // Runs before the members are destroyed, so the global path never points at a directory that
    // has already been removed.
    ~DbPathScope() {
        storageGlobalParams.dbpath = _saved;
    }
    std::filesystem::path tempDir() const {
        return _dir.path() / "_tmp";
    }
    // A missing directory counts as no files, which is the normal state before the first spill.
    // Each name found must begin with "extsort.", as find has to return position 0.
    std::size_t spillFiles() const {
        if (!std::filesystem::exists(tempDir()))
            return 0;
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tempDir())) {
            EXPECT_EQ(0u, entry.path().filename().string().find("extsort.")) << entry.path();
            ++n;
        }
        return n;
    }

private:
    TempDir _dir;
    std::string _saved;
};

struct Entry {
    std::string key;
    DiskLoc loc;
};

std::vector<Entry> sortEntries(BSONObjExternalSorter& sorter, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries)
        sorter.add(shellDoc(entry.key), entry.loc, false);
    std::vector<Entry> out;
    auto it = sorter.done();
    while (it->more()) {
        // A pair may view a spill block that the next call to more invalidates, so the key is
        // turned into text before the loop goes on.
        const ExternalSortDatum data = it->next();
        out.push_back({data.first.toString(), data.second});
    }
    return out;
}

TEST(BSONObjExternalSorterTest, SortsByTheIndexOrderingThenByRecordLocation) {
    DbPathScope dbpath;
    const OrderingComparison comparison(shellDoc("{a: 1, b: -1}"));
    // The second field sorts descending, so with 1 in the first field 'z' comes before 'a'. The
    // three keys {2, 'x'} are equal and are ordered by location alone.
    const std::vector<Entry> input = {
        {"{'': 2, '': 'x'}", DiskLoc(0, 100)}, {"{'': 1, '': 'a'}", DiskLoc(1, 8)},
        {"{'': 1, '': 'z'}", DiskLoc(0, 50)},  {"{'': 2, '': 'x'}", DiskLoc(0, 40)},
        {"{'': 1, '': 'a'}", DiskLoc(0, 900)}, {"{'': 2, '': 'x'}", DiskLoc(2, 0)},
    };
    const std::vector<std::pair<std::string, DiskLoc>> expected = {
        {"{ : 1, : \"z\" }", DiskLoc(0, 50)}, {"{ : 1, : \"a\" }", DiskLoc(0, 900)},
        {"{ : 1, : \"a\" }", DiskLoc(1, 8)},  {"{ : 2, : \"x\" }", DiskLoc(0, 40)},
        {"{ : 2, : \"x\" }", DiskLoc(0, 100)}, {"{ : 2, : \"x\" }", DiskLoc(2, 0)},
    };
    // In memory, and with a budget of one pair, one run per pair.
    for (std::int32_t budget : {1 << 20, 40}) {
        SCOPED_TRACE(budget);
        // Every key here takes at least 19 bytes, and with the 24 added per pair that is already
        // over 40. Each add therefore spills at once, and the six pairs make six files.
        BSONObjExternalSorter sorter(&comparison, budget);
        const std::vector<Entry> got = sortEntries(sorter, input);
        ASSERT_EQ(expected.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(expected[i].first, got[i].key) << i;
            EXPECT_EQ(expected[i].second, got[i].loc) << i;
        }
        EXPECT_EQ(budget == 40 ? 6 : 0, sorter.numFiles());
    }
}

TEST(BSONObjExternalSorterTest, ChargesKeySizePlus24AndSpillsIntoTmpUnderTheDataPath) {
    DbPathScope dbpath;
    const OrderingComparison comparison(shellDoc("{a: 1}"));
    // The empty key with its location is charged 5 + 16 + 8 bytes.
    BSONObjExternalSorter sorter(&comparison, 2 * 29);
    sorter.add(BSONObj(), DiskLoc(0, 1), false);
    sorter.add(BSONObj(), DiskLoc(0, 2), false);
    // Two pairs use the budget of 58 exactly, and that does not spill yet; only going over it
    // does.
    EXPECT_EQ(58u, sorter.memUsed());
    EXPECT_EQ(0u, dbpath.spillFiles());
    // The third pair brings the total to 87, so all three go into the first file.
    sorter.add(BSONObj(), DiskLoc(0, 3), false);
    EXPECT_EQ(1u, dbpath.spillFiles());
    sorter.add(BSONObj(), DiskLoc(0, 0), false);

    // The fourth pair is still in memory. As a file already exists, done writes the rest out as a
    // second one and merges the two; location 0, added last, must come out first.
    auto it = sorter.done();
    EXPECT_EQ(2u, dbpath.spillFiles());
    int offset = 0;
    while (it->more())
        EXPECT_EQ(DiskLoc(0, offset++), it->next().second);
    EXPECT_EQ(4, offset);
    it.reset();
    // Dropping the iterator alone does not remove the files, because the sorter still holds on to
    // them.
    EXPECT_EQ(2u, dbpath.spillFiles());
}

TEST(BSONObjExternalSorterTest, SpillFilesAreGoneWithTheSorterAndItsIterator) {
    DbPathScope dbpath;
    const OrderingComparison comparison(shellDoc("{a: 1}"));
    // With a budget of 100 two pairs fit and the third goes over, so the 20 pairs are spread over
    // several files.
    auto sorter = std::make_unique<BSONObjExternalSorter>(&comparison, 100);
    for (int i = 0; i < 20; ++i)
        sorter->add(shellDoc("{'': " + std::to_string(20 - i) + "}"), DiskLoc(0, i), false);
    auto it = sorter->done();
    EXPECT_LT(0u, dbpath.spillFiles());
    // The iterator keeps the files alive by itself and goes on reading from them; they disappear
    // when the last of the two holders is gone.
    sorter.reset();
    EXPECT_LT(0u, dbpath.spillFiles());
    int expected = 1;
    while (it->more())
        EXPECT_EQ(expected++, it->next().first.firstElement().numberInt());
    EXPECT_EQ(21, expected);
    it.reset();
    EXPECT_EQ(0u, dbpath.spillFiles());
}

TEST(BSONObjExternalSorterTest, KeysAddedAsViewsOfAFreedBufferComeOutIntact) {
    DbPathScope dbpath;
    const OrderingComparison comparison(shellDoc("{a: 1}"));
    // The budget is large enough that nothing spills, so the keys cannot be saved by being written
    // to a file.
    BSONObjExternalSorter sorter(&comparison, 1 << 20);
    for (int i = 3; i > 0; --i) {
        const BSONObj source = shellDoc("{'': 'value " + std::to_string(i) + "'}");
        auto copy = std::make_unique<char[]>(source.objsize());
        std::memcpy(copy.get(), source.bytes(), source.objsize());
        sorter.add(BSONObj(copy.get()), DiskLoc(0, i), false);
        // The buffer is overwritten and then freed at the end of each round. A key kept as a view
        // would come out as 0xee bytes or worse.
        std::memset(copy.get(), 0xee, source.objsize());
    }
    auto it = sorter.done();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(it->more());
        EXPECT_EQ("{ : \"value " + std::to_string(i) + "\" }", it->next().first.toString());
    }
}

TEST(BSONObjExternalSorterTest, InterruptIsCheckedEvery128thComparisonWhileAllowed) {
    unittest::ClientScope client("sorttest");
    // The operation is killed before the first comparison, so from here on only the flag and the
    // pacing decide whether a check throws.
    cc().curop()->reset();
    cc().curop()->kill();
    const OrderingComparison comparison(shellDoc("{a: 1}"));
    auto mayInterrupt = std::make_shared<bool>(false);
    const ComparatorWithInterruptCheck comparator(&comparison, mayInterrupt);
    const ExternalSortDatum a(shellDoc("{'': 1}"), DiskLoc(0, 0));
    const ExternalSortDatum b(shellDoc("{'': 2}"), DiskLoc(0, 0));

    // With the flag down a killed operation goes unnoticed.
    for (int i = 0; i < 300; ++i)
        ASSERT_LT(comparator(a, b), 0);

    *mayInterrupt = true;
    // The counter is shared by the process and may stand anywhere, so the distance to the next
    // check is computed. At 300 the remainder is 44 and the check comes with the 84th call; the
    // loop makes the 83 calls before it, which must not throw.
    const std::uint32_t callsToNextCheck = 128 - ComparatorWithInterruptCheck::comparisonCount() % 128;
    for (std::uint32_t i = 1; i < callsToNextCheck; ++i)
        ASSERT_GT(comparator(b, a), 0);
    auto thrown = thrownException([&] { comparator(a, b); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(11601, thrown->code);
    // The call is counted before it checks, so the counter stands exactly on a multiple even
    // though the call threw.
    EXPECT_EQ(0u, ComparatorWithInterruptCheck::comparisonCount() % 128);
    cc().curop()->reset();
}

TEST(BSONObjExternalSorterTest, TheFlagGivenToAddHoldsThroughTheFinalSort) {
    DbPathScope dbpath;
    unittest::ClientScope client("sorttest");
    cc().curop()->reset();
    const OrderingComparison comparison(shellDoc("{a: 1}"));
    BSONObjExternalSorter sorter(&comparison, 1 << 20);
    // All pairs fit in the budget, so no run is sorted during the adds and the sorting is left to
    // done.
    for (int i = 0; i < 400; ++i)
        sorter.add(shellDoc("{'': " + std::to_string(i % 37) + "}"), DiskLoc(0, i), true);
    // Killed only after the last add, which places the interruption in done, where no new flag is
    // given.
    cc().curop()->kill();
    // The 400 pairs sort with hundreds of comparisons, so a check is met.
    auto thrown = thrownException([&] { sorter.done(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(11601, thrown->code);
    cc().curop()->reset();
}

TEST(BSONSorterTraitsTest, KeysAndLocationsRoundTripAndDamagedKeysFail) {
    BufBuilder buf;
    const BSONObj key = shellDoc("{'': 'abc', '': 7}");
    SorterTraits<BSONObj>::serializeForSorter(key, buf);
    SorterTraits<DiskLoc>::serializeForSorter(DiskLoc(3, 0x1234), buf);
    ASSERT_EQ(key.objsize() + 8, buf.length());
    // A location takes two 32-bit words, the file first and then the offset. They are copied out
    // because their position in the buffer need not be aligned.
    std::int32_t words[2];
    std::memcpy(words, buf.buf() + key.objsize(), 8);
    EXPECT_EQ(3, words[0]);
    EXPECT_EQ(0x1234, words[1]);

    BufReader reader(buf.buf(), buf.length());
    const BSONObj back = SorterTraits<BSONObj>::deserializeForSorter(reader, {});
    EXPECT_TRUE(back.binaryEqual(key));
    // Because the key is a view, buf has to outlive it.
    EXPECT_EQ(buf.buf(), back.bytes());  // a view, not a copy
    EXPECT_EQ(DiskLoc(3, 0x1234), SorterTraits<DiskLoc>::deserializeForSorter(reader, {}));
    EXPECT_TRUE(reader.atEof());

    // sizeWord is the length a stored key claims, and bytesAfter is how much filler follows it. A
    // negative bytesAfter cuts the length word itself: -2 leaves 2 of its 4 bytes.
    const struct {
        const char* name;
        std::int32_t sizeWord;
        int bytesAfter;
        bool eof;  // else error 10334
    } damaged[] = {
        {"fewer than 4 bytes", 0, -2, true},
        {"size past the end", 100, 10, true},
        {"negative size", -8, 10, true},
        {"zero size", 0, 10, false},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        std::string bytes(reinterpret_cast<const char*>(&c.sizeWord), 4);
        // The max keeps a negative count from turning into a huge unsigned length.
        bytes.append(std::max(0, c.bytesAfter), 'x');
        if (c.bytesAfter < 0)
            bytes.resize(4 + c.bytesAfter);
        BufReader damagedReader(bytes.data(), bytes.size());
        bool gotEof = false;
        // The reader's end-of-data exception is caught inside, so that thrown is left for the
        // coded error. Only a zero size reaches that error; a negative size ends like one past the
        // end.
        auto thrown = thrownException([&] {
            try {
                SorterTraits<BSONObj>::deserializeForSorter(damagedReader, {});
            } catch (const BufReader::eof&) {
                gotEof = true;
            }
        });
        EXPECT_EQ(c.eof, gotEof);
        if (!c.eof) {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(10334, thrown->code);
        }
    }
}

}  // namespace
}  // namespace telvo
