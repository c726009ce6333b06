/*
 * Exercises the haystack access method on real indexes: the keys it derives from a document, and
 * the specs and documents it refuses. The first fixture adds an index through the catalog and
 * hands back its access method, whose getKeys output is flattened to text so that expected keys
 * can be written as plain strings. Refusals are thrown as user errors, so those tests catch the
 * exception and compare code and message. A second fixture calls the constructor directly on an
 * index entry with a plain key pattern.
 */
#include "telvo/db/index/haystack_access_method.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// Haystack indexes of the collection test.c, created through the catalog.
class HaystackIndexTest : public unittest::StageCollectionTest {
protected:
    // Returns null when the index could not be added or is of another class, so callers assert the
    // pointer before using it.
    HaystackAccessMethod* create(const BSONObj& key, double bucketSize) {
        const IndexDescriptor* descriptor = addIndex(key, DOC("bucketSize" << bucketSize));
        if (!descriptor)
            return nullptr;
        return dynamic_cast<HaystackAccessMethod*>(collection()->getIndexCatalog()->getIndex(descriptor));
    }

    // The keys of doc as "bucket value" texts.
    static std::vector<std::string> keysOf(HaystackAccessMethod* access, const BSONObj& doc) {
        KeySet keys;
        access->getKeys(doc, &keys);
        std::vector<std::string> texts;
        for (const BSONObj& key : keys) {
            // A key holds two unnamed fields in a fixed order: the bucket text, then the other
            // field's value. Strings keep their quotes in the result, so a value 'r' in bucket
            // 190_200 reads 190_200 "r", while a missing one reads null.
            BSONObjIterator it(key);
            const std::string bucket = it.next().str();
            texts.push_back(bucket + " " + it.next().toString(false));
        }
        return texts;
    }

    // { pos: [ x, y ], type: 1 }.
    static BSONObj locatedAt(double x, double y) {
        BSONArrayBuilder pair;
        pair.append(x);
        pair.append(y);
        BSONObjBuilder b;
        b.appendArray("pos", pair.arr());
        b.append("type", 1);
        return b.obj();
    }
};

TEST_F(HaystackIndexTest, AKeyIsTheBucketAndOneValueOfTheOtherField) {
    // The two indexes put the geo field under different names, so a document written for one has
    // no location for the other.
    HaystackAccessMethod* byOne = create(shellDoc("{ pos: 'geoHaystack', type: 1 }"), 1);
    HaystackAccessMethod* byTen = create(shellDoc("{ at: 'geoHaystack', type: 1 }"), 10);
    ASSERT_TRUE(byOne && byTen);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        HaystackAccessMethod* access;
        BSONObj doc;
        std::vector<std::string> keys;
    };
    // With size 1, x = 10 gives (10 + 180) / 1 = 190; with size 10 it gives 19. For y = -200.5 the
    // quotient is -20.5, which truncates to -20. The value 2147483466 gives 2147483646, one below
    // the largest 32-bit number, so it keeps its own bucket.
    const Case cases[] = {
        {byOne, shellDoc("{ pos: [ 10, 20 ], type: 'r' }"), {"190_200 \"r\""}},
        {byTen, shellDoc("{ at: [ 10, 20 ], type: 'r' }"), {"19_20 \"r\""}},
        // -0.5 truncates toward zero, into bucket 0 like -175.
        {byTen, shellDoc("{ at: [ -185, -175 ], type: 'r' }"), {"0_0 \"r\""}},
        {byOne, shellDoc("{ pos: { x: 1.5, y: -200.5, z: 'ignored' } }"), {"181_-20 null"}},
        {byOne, shellDoc("{ pos: [ 0, 0 ], type: [ 'a', 'b', 'a' ] }"), {"180_180 \"a\"", "180_180 \"b\""}},
        {byOne, shellDoc("{ other: 1 }"), {}},
        // Quotients beyond the 32-bit range, and NaN, all fall into the
        // lowest bucket.
        {byOne, locatedAt(1e300, -1e300), {"-2147483648_-2147483648 1"}},
        {byOne, locatedAt(nan, 2147483466.0), {"-2147483648_2147483646 1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keysOf(c.access, c.doc), c.keys) << c.doc.toString();

    struct Refusal {
        const char* doc;
        int code;
        const char* message;
    };
    // A location of the wrong type fails before its fields are read. An empty or one-field
    // location passes that check and fails in readPair, where a missing field counts as not a
    // number.
    const Refusal refusals[] = {
        {"{ pos: 'here' }", 16775, "latlng not an array"},
        {"{ pos: [ 1 ] }", 16776, "geo field is not a number"},
        {"{ pos: [ 1, 'a' ] }", 16776, "geo field is not a number"},
        {"{ pos: { } }", 16776, "geo field is not a number"},
    };
    for (const Refusal& r : refusals) {
        const auto thrown = unittest::thrownException([&] { keysOf(byOne, shellDoc(r.doc)); });
        ASSERT_TRUE(thrown) << r.doc;
        EXPECT_EQ(thrown->code, r.code) << r.doc;
        EXPECT_EQ(thrown->message, r.message) << r.doc;
    }
}

TEST_F(HaystackIndexTest, BadSpecsAreRefusedLeavingNoIndex) {
    struct Case {
        const char* key;
        const char* options;
        int code;
        const char* message;
    };
    // The constructor checks bucketSize before it walks the key pattern, so the cases about fields
    // carry a valid size. In the first case type is already recorded as the other field when pos
    // is met, which gives 16771.
    const Case cases[] = {
        {"{ type: 1, pos: 'geoHaystack' }", "{ bucketSize: 1 }", 16771, "the geo field has to be first in index"},
        {"{ pos: 'geoHaystack', a: 1, b: 1 }", "{ bucketSize: 1 }", 16772,
         "geoSearch can only have 1 non-geo field for now"},
        {"{ pos: 'geoHaystack', at: 'geoHaystack' }", "{ bucketSize: 1 }", 16770,
         "can't have more than one geo field"},
        {"{ pos: 'geoHaystack' }", "{ bucketSize: 1 }", 16774, "no non-geo fields specified"},
        {"{ pos: 'geoHaystack', type: 1 }", "{ }", 16777, "need bucketSize"},
        {"{ pos: 'geoHaystack', type: 1 }", "{ bucketSize: '1' }", 16777, "need bucketSize"},
        {"{ pos: 'geoHaystack', type: 1 }", "{ bucketSize: 0 }", 16769, "bucketSize cannot be zero"},
    };
    IndexCatalog* catalog = collection()->getIndexCatalog();
    for (const Case& c : cases) {
        BSONObjBuilder spec;
        spec << "ns" << kNs << "key" << shellDoc(c.key) << "name" << "hay";
        spec.appendElements(shellDoc(c.options));
        // createIndex has to throw here; returning a Status, even an error, is recorded as a
        // failure.
        const auto thrown = unittest::thrownException([&] {
            const Status status = catalog->createIndex(spec.obj(), false, false);
            ADD_FAILURE() << c.key << " was answered " << status.toString();
        });
        ASSERT_TRUE(thrown) << c.key << c.options;
        EXPECT_EQ(thrown->code, c.code) << c.key << c.options;
        EXPECT_EQ(thrown->message, c.message) << c.key << c.options;
        // Each case uses the name "hay" again, so an index left behind by one refusal would show
        // up here.
        EXPECT_EQ(catalog->findIndexByName("hay", true), nullptr) << c.key;
    }
    // A negative size is accepted.
    EXPECT_TRUE(create(shellDoc("{ pos: 'geoHaystack', type: 1 }"), -1));
}

// The catalog makes no haystack index without a "geoHaystack" field; the
// access method itself refuses it.
class HaystackOnPlainIndexTest : public unittest::IndexTest {};

TEST_F(HaystackOnPlainIndexTest, AKeyPatternWithoutAGeoFieldIsRefused) {
    // The valid bucketSize takes the constructor past its first two checks. Field a then becomes
    // the other field and the geo field stays empty, so 16773 is raised.
    openIndex(pattern("a"), {}, DOC("bucketSize" << 1));
    const auto thrown = unittest::thrownException([&] { HaystackAccessMethod unused(entry); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16773);
    EXPECT_EQ(thrown->message, "no geo field specified");
}

}  // namespace
}  // namespace telvo
