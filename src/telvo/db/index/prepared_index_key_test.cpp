// An index entry compared in place with a prepared key gives the sign the
// BSON comparison of the decoded entry gives, in both orders: generated keys
// of mixed types at and around each other, compound, in every direction, in
// compact and in BSON form, over version-1 and version-0 indexes.
//
// TELVO_DIFFERENTIAL_CASES sets the number of generated end keys per index.
#include "telvo/db/index/prepared_index_key.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/db/index/mixed_index_key_values_test_support.h"
#include "telvo/db/structure/btree/key.h"
#include "telvo/foundation/random.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

constexpr int kPreparedKeyDefaultEndKeys = 80;
constexpr int kPreparedKeyDocuments = 300;
constexpr std::int32_t kPreparedKeySeed = 20261216;

// woCompare promises only a sign, not a magnitude, so results are reduced to -1, 0 or 1 before
// they are compared.
int preparedKeySign(int x) {
    return x < 0 ? -1 : (x > 0 ? 1 : 0);
}

struct PreparedKeyIndexCase {
    const char* name;
    // Directions of a and b; 0 leaves b out of the pattern.
    int a;
    int b;
    int version;
};

// Lets GoogleTest show a failing parameter by its name instead of its raw bytes.
void PrintTo(const PreparedKeyIndexCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparedIndexKeyTest : public unittest::IndexTest,
                             public ::testing::WithParamInterface<PreparedKeyIndexCase> {
protected:
    BSONObj keyPattern() const {
        BSONObjBuilder b;
        b.append("a", GetParam().a);
        if (GetParam().b != 0)
            b.append("b", GetParam().b);
        return b.obj();
    }
    bool compound() const {
        return GetParam().b != 0;
    }
};

// Fills one index with random documents, then walks it in both directions for each end key and
// checks every in-place answer against woCompare on the decoded entry. The fixed seed makes a
// failure repeatable.
TEST_P(PreparedIndexKeyTest, InPlaceComparisonsAgreeWithTheBsonComparison) {
    const std::vector<BSONObj> pool = unittest::mixedIndexKeyValues();
    PseudoRandom random(kPreparedKeySeed);
    // The element returned points into pool, which must therefore outlive it. The unsigned cast
    // turns a negative draw into a valid index: with the pool's 32 keys, -1 becomes 4294967295 and
    // picks key 31.
    auto pick = [&]() -> const BSONElement {
        return pool[static_cast<std::size_t>(static_cast<std::uint32_t>(random.nextInt32()) % pool.size())]
            .firstElement();
    };
    std::vector<BSONObj> docs;
    // Each document gets both fields, even where the pattern covers only a, so the same seed
    // yields the same documents for every case.
    for (int i = 0; i < kPreparedKeyDocuments; ++i) {
        BSONObjBuilder d;
        d.append("_id", i);
        d.appendAs(pick(), "a");
        d.appendAs(pick(), "b");
        docs.push_back(d.obj());
    }
    const BSONObj pattern = keyPattern();
    // openIndex stores the documents but leaves the index empty; the entries come from the
    // insertDoc calls, which find each document by its position.
    openIndex(pattern, docs, BSONObjBuilder().append("v", GetParam().version).obj());
    for (std::size_t i = 0; i < docs.size(); ++i)
        ASSERT_TRUE(insertDoc(i).isOK());

    // End keys: generated pairs, shorter and longer keys than the pattern,
    // and the key of every entry itself.
    std::vector<BSONObj> endKeys;
    const int generated = unittest::differentialCases(kPreparedKeyDefaultEndKeys);
    for (int i = 0; i < generated; ++i) {
        BSONObjBuilder k;
        k.appendAs(pick(), "");
        // Varies the key length. With a one-field pattern, i = 1 gives one field, i = 7 or 11
        // gives two and i = 77 three; with a compound pattern a key has two, or three when i is a
        // multiple of 11.
        if (compound() || i % 7 == 0)
            k.appendAs(pick(), "");
        if (i % 11 == 0)
            k.appendAs(pick(), "");
        endKeys.push_back(k.obj());
    }
    {
        std::unique_ptr<BtreeIndexCursor> cursor = newCursor(1);
        cursor->seek(BSONObjBuilder().appendMinKey("").obj(), false);
        // getOwned gives each collected key bytes of its own, as endKeys is used after this cursor
        // has moved on and been destroyed.
        for (; !cursor->isEOF(); cursor->next())
            endKeys.push_back(cursor->getKey().getOwned());
    }

    // Counts the comparisons really answered in place. Without it the test would pass even if
    // every answer were empty.
    long long inPlace = 0;
    for (const BSONObj& endKey : endKeys) {
        // One prepared key serves both directions and all entries, which is the reuse the class is
        // meant for.
        const PreparedIndexKey prepared(endKey, pattern);
        for (const int direction : {1, -1}) {
            std::unique_ptr<BtreeIndexCursor> cursor = newCursor(direction);
            BSONObjBuilder start;
            // Picks the key from which the walk meets the whole index. For a = 1 a forward walk
            // starts at MinKey; for a = -1 the index runs from high to low, so the forward walk
            // starts at MaxKey and the backward one at MinKey.
            if ((direction == 1) == (GetParam().a > 0))
                start.appendMinKey("");
            else
                start.appendMaxKey("");
            ASSERT_TRUE(cursor->seek(start.obj()).isOK());
            for (; !cursor->isEOF(); cursor->next()) {
                // An empty answer means that this pair cannot be compared in place, for instance
                // because the end key has no compact form; it is skipped, not failed.
                const std::optional<int> answer = cursor->compareKeyInPlace(prepared);
                if (!answer)
                    continue;
                ++inPlace;
                const BSONObj key = cursor->getKey();
                ASSERT_EQ(*answer, preparedKeySign(key.woCompare(endKey, pattern, false)))
                    << "entry " << key.toString() << " end key " << endKey.toString() << " pattern "
                    << pattern.toString();
                // Swapping the operands must flip the sign: an entry that answers -1 against the
                // end key needs 1 here, and 0 stays 0.
                ASSERT_EQ(-*answer, preparedKeySign(endKey.woCompare(key, pattern, false)))
                    << "end key " << endKey.toString() << " entry " << key.toString() << " pattern "
                    << pattern.toString();
            }
        }
    }
    // Version-0 entries must never be answered in place, while each version-1 index must yield at
    // least one such answer.
    if (GetParam().version == 0)
        EXPECT_EQ(inPlace, 0);
    else
        EXPECT_GT(inPlace, 0);
}

const PreparedKeyIndexCase kPreparedKeyIndexCases[] = {
    {"AscendingSingle", 1, 0, 1},
    {"DescendingSingle", -1, 0, 1},
    {"AscendingAscending", 1, 1, 1},
    {"AscendingDescending", 1, -1, 1},
    {"DescendingAscending", -1, 1, 1},
    {"DescendingDescending", -1, -1, 1},
    {"VersionZero", 1, -1, 0},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Patterns, PreparedIndexKeyTest, ::testing::ValuesIn(kPreparedKeyIndexCases),
                         [](const ::testing::TestParamInfo<PreparedKeyIndexCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PreparedIndexKeyFormTest, OnlyKeysWithACompactEncodingHaveACompactForm) {
    struct Case {
        BSONObj key;
        bool compact;
    };
    // In turn: no fields at all, two small values, a string too long for the compact form, and a
    // nested object.
    const Case cases[] = {
        {BSONObj(), false},
        {BSONObjBuilder().append("", 1).append("", "x").obj(), true},
        {BSONObjBuilder().append("", std::string(300, 'x')).obj(), false},
        {BSONObjBuilder().append("", BSONObjBuilder().append("x", 1).obj()).obj(), false},
    };
    const BSONObj pattern = BSONObjBuilder().append("a", 1).append("b", -1).obj();
    // The temporary PreparedIndexKey lives until the end of the full expression, so the pointer
    // from compactForm is still valid when it is tested.
    for (const Case& c : cases)
        EXPECT_EQ(PreparedIndexKey(c.key, pattern).compactForm() != nullptr, c.compact) << c.key.toString();

    BSONObjBuilder wide;
    // The <= makes the pattern one field wider than an Ordering holds. The key is a plain integer,
    // so the null result comes from the pattern alone.
    for (int i = 0; i <= Ordering::kMaxFields; ++i)
        wide.append("f" + std::to_string(i), 1);
    EXPECT_EQ(PreparedIndexKey(BSONObjBuilder().append("", 1).obj(), wide.obj()).compactForm(), nullptr);
}

}  // namespace
}  // namespace telvo
