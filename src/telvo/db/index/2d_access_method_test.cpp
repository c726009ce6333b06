/*
 * Tests the 2d index at three levels: the settings and refusals of its constructor, the keys and
 * locations extracted from single documents, and the entries found in the tree after real inserts.
 * Most tests create the index through the catalog with create or refusal and compare keys byte for
 * byte with ones built by appendHash. Two further fixtures cover what creation through the catalog
 * does not reach: an access method made directly over a plain index entry, and a bad spec already
 * present in the data files.
 */
#include "telvo/db/index/2d_access_method.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// The 2d index of the collection test.c, created through the catalog.
class TwoDIndexTest : public unittest::StageCollectionTest {
protected:
    // Creates the index { loc: "2d" } plus the further pattern fields, with
    // the spec's further fields, and answers its access method.
    TwoDAccessMethod* create(const char* keyPattern, const char* options = "{ }") {
        // Null comes back both when the index could not be added and when the catalog's access
        // method is of another type, so callers assert on the result before using it.
        const BSONObj key = shellDoc(keyPattern);
        const IndexDescriptor* descriptor = addIndex(key, shellDoc(options));
        if (!descriptor)
            return nullptr;
        return dynamic_cast<TwoDAccessMethod*>(collection()->getIndexCatalog()->getIndex(descriptor));
    }

    // The spec refusal of creating the index, as the catalog throws it.
    std::optional<unittest::ThrownException> refusal(const BSONObj& key, const BSONObj& options) {
        BSONObjBuilder spec;
        spec << "ns" << kNs << "key" << key << "name" << "geo";
        spec.appendElements(options);
        // The refusal has to arrive as an exception. If createIndex returns at all, even with an
        // error status, the test is marked as failed and the returned status is printed.
        return unittest::thrownException([&] {
            const Status status = collection()->getIndexCatalog()->createIndex(spec.obj(), false, false);
            ADD_FAILURE() << key.toString() << options.toString() << " was answered " << status.toString();
        });
    }

    // Starts a key with the stored geohash of (x, y) under the empty name.
    static void appendHash(BSONObjBuilder* key, const GeoHashConverter& converter, double x, double y) {
        // Going through the converter gives the expected key the same stored form as a real one,
        // so keys can be compared as bytes.
        converter.hash(x, y).appendToBuilder(key, "");
    }
};

TEST_F(TwoDIndexTest, TheSpecGivesThePrecisionAndTheInterval) {
    struct Case {
        const char* options;
        unsigned bits;
        double min;
        double max;
    };
    // A fractional precision is truncated, so 12.7 gives 12, and bounds may be of any numeric
    // type, such as NumberLong. Fields left out of the spec keep the defaults of 26 bits over
    // [-180, 180].
    const Case cases[] = {
        {"{ }", 26, -180, 180},
        {"{ bits: 32 }", 32, -180, 180},
        {"{ bits: 1 }", 1, -180, 180},
        {"{ bits: 12.7 }", 12, -180, 180},
        {"{ bits: '26' }", 26, -180, 180},  // not a number: the default
        {"{ min: 0, max: 100 }", 26, 0, 100},
        {"{ min: NumberLong(-5), max: 5 }", 26, -5, 5},
    };
    int field = 0;
    for (const Case& c : cases) {
        // Each case gets its own field, loc0, loc1 and so on, so that the indexes have different
        // key patterns and can stand side by side in one collection.
        const std::string pattern = "{ loc" + std::to_string(field++) + ": '2d', type: 1 }";
        TwoDAccessMethod* access = create(pattern.c_str(), c.options);
        ASSERT_TRUE(access) << c.options;
        const GeoHashConverter::Parameters& params = access->getParams().converter->getParams();
        EXPECT_EQ(params.bits, c.bits) << c.options;
        EXPECT_EQ(params.min, c.min) << c.options;
        EXPECT_EQ(params.max, c.max) << c.options;
        // The scaling spreads the interval over 2^32 steps: for 0 to 100 it is 4294967296 / 100 =
        // 42949672.96, and for -5 to 5 it is 429496729.6.
        EXPECT_EQ(params.scaling, 4294967296.0 / (c.max - c.min)) << c.options;
        EXPECT_EQ(access->getParams().otherFields, (std::vector<std::pair<std::string, int>>{{"type", 1}}));
    }
}

// The interval's max must be above its min: an empty or reversed one would
// scale every coordinate to an infinite or negative hash value and fail
// every insert on an internal check.
TEST_F(TwoDIndexTest, BadKeyPatternsAndSpecsAreRefusedLeavingNoIndex) {
    struct Case {
        const char* key;
        const char* options;
        int code;
        const char* message;
    };
    // The precision is checked after truncation, so 0.5 becomes 0 and is refused like 0 itself.
    // The interval cases cover both an empty range (5 to 5) and a reversed one (10 to -10).
    const Case cases[] = {
        {"{ a: 1, loc: '2d' }", "{ }", 16801, "2d has to be first in index"},
        {"{ loc: '2d', other: '2d' }", "{ }", 16800, "can't have 2 geo fields"},
        {"{ loc: '2d' }", "{ bits: 0 }", 16803, "bits in geo index must be between 1 and 32"},
        {"{ loc: '2d' }", "{ bits: 33 }", 16803, "bits in geo index must be between 1 and 32"},
        {"{ loc: '2d' }", "{ bits: 0.5 }", 16803, "bits in geo index must be between 1 and 32"},
        {"{ loc: '2d' }", "{ min: 5, max: 5 }", ErrorCode::BadValue,
         "max in geo index must be greater than min, over a finite range; min: 5, max: 5"},
        {"{ loc: '2d' }", "{ min: 10, max: -10 }", ErrorCode::BadValue,
         "max in geo index must be greater than min, over a finite range; min: 10, max: -10"},
    };
    collection();
    for (const Case& c : cases) {
        const auto thrown = refusal(shellDoc(c.key), shellDoc(c.options));
        ASSERT_TRUE(thrown) << c.key << c.options;
        EXPECT_EQ(thrown->code, c.code) << c.key << c.options;
        EXPECT_EQ(thrown->message, c.message) << c.key << c.options;
        // refusal names every index "geo", so finding that name here would mean that the failed
        // creation left an entry in the catalog.
        EXPECT_EQ(collection()->getIndexCatalog()->findIndexByName("geo", true), nullptr) << c.key << c.options;
    }
    // The pattern refused above with bad options can still be created with good ones. The options
    // also pair the highest precision, 32 bits, with an interval of width 1.
    EXPECT_TRUE(create("{ loc: '2d' }", "{ bits: 32, min: 5, max: 6 }"));
}

// A key pattern without a "2d" field makes no 2d index through the catalog;
// the access method itself refuses it.
class TwoDOnPlainIndexTest : public unittest::IndexTest {};

TEST_F(TwoDOnPlainIndexTest, AKeyPatternWithoutAGeoFieldIsRefused) {
    openIndex(pattern("a"), {});
    // The constructor is called directly on the entry of an index over "a". The field lands in
    // otherFields, geoField stays empty, and the check after the loop throws.
    const auto thrown = unittest::thrownException([&] { TwoDAccessMethod unused(entry); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16802);
    EXPECT_EQ(thrown->message, "no geo field specified");
}

// An index written by another program with an empty interval is refused as
// its collection opens, naming the index and the data file of its spec.
class StoredTwoDIndexTest : public unittest::DatabaseTest {};

TEST_F(StoredTwoDIndexTest, AnEmptyIntervalInTheDataFilesFailsTheOpenNamingTheIndex) {
    appendDocuments("test.c", {DOC("_id" << 1)});
    // The slot is added with min equal to max, a spec that creation through the catalog refuses,
    // so the error has to come up when the collection is next opened.
    addIndexSlot("test.c", shellDoc("{ loc: '2d' }"), "loc_2d", shellDoc("{ min: 1, max: 1 }"));
    closeAll();

    Lock::GlobalWrite lk;
    // Opening the collection builds its index access methods, so the constructor's refusal
    // surfaces here, before any document is read or written.
    const auto thrown = unittest::thrownException([&] {
        Client::Context ctx("test.c");
        ctx.db()->getCollection("test.c");
    });
    ASSERT_TRUE(thrown);
    // The message is searched in pieces: the index and its collection, the reason taken from the
    // converter, and the data file.
    EXPECT_NE(thrown->message.find("cannot open index 0 (\"loc_2d\") of test.c"), std::string::npos)
        << thrown->message;
    EXPECT_NE(thrown->message.find("max in geo index must be greater than min"), std::string::npos)
        << thrown->message;
    EXPECT_NE(thrown->message.find("test.0"), std::string::npos) << thrown->message;
}

TEST_F(TwoDIndexTest, ADocumentHasOneKeyPerDistinctLocation) {
    TwoDAccessMethod* access = create("{ loc: '2d', type: 1 }");
    ASSERT_TRUE(access);
    const GeoHashConverter& converter = *access->getParams().converter;
    // A null type stands for a document without the field, whose key must carry an explicit null
    // in second place and not just end after the geohash.
    const auto key = [&](double x, double y, const char* type) {
        BSONObjBuilder b;
        appendHash(&b, converter, x, y);
        if (type)
            b.append("", type);
        else
            b.appendNull("");
        return b.obj();
    };
    struct Case {
        const char* doc;
        std::vector<BSONObj> keys;
        std::size_t locations;
    };
    // The last column counts locations before duplicates collapse: [ [ 1, 2 ], [ 3, 4 ], [ 1, 2 ]
    // ] gives two keys but three locations. An empty location inside a list is skipped and not
    // counted, numbers after the second are ignored, and values that are not objects or arrays, or
    // are empty, give nothing. The corner [ -180, 180 ] shows that both ends of the interval are
    // accepted.
    const Case cases[] = {
        {"{ loc: [ 10, 20 ], type: 'a' }", {key(10, 20, "a")}, 1},
        {"{ loc: [ [ 1, 2 ], [ 3, 4 ], [ 1, 2 ] ] }", {key(1, 2, nullptr), key(3, 4, nullptr)}, 3},
        {"{ loc: { home: [ 1, 2 ], work: [ 3, 4 ] } }", {key(1, 2, nullptr), key(3, 4, nullptr)}, 2},
        {"{ loc: { lng: 1, lat: 2 } }", {key(1, 2, nullptr)}, 1},
        {"{ loc: [ [ 1, 2 ], [ ] ] }", {key(1, 2, nullptr)}, 1},
        {"{ loc: [ 1, 2, 3 ] }", {key(1, 2, nullptr)}, 1},
        {"{ loc: [ ] }", {}, 0},
        {"{ loc: { } }", {}, 0},
        {"{ loc: 5 }", {}, 0},
        {"{ other: [ 1, 2 ] }", {}, 0},
        {"{ loc: [ -180, 180 ] }", {key(-180, 180, nullptr)}, 1},
    };
    for (const Case& c : cases) {
        KeySet keys;
        access->getKeys(shellDoc(c.doc), &keys);
        // Equal sizes, plus every key being among the expected ones, prove the two sets equal
        // without the table having to list its keys in geohash order.
        ASSERT_EQ(keys.size(), c.keys.size()) << c.doc;
        std::size_t i = 0;
        for (const BSONObj& k : keys) {
            bool found = false;
            for (const BSONObj& expected : c.keys)
                found = found || k.binaryEqual(expected);
            EXPECT_TRUE(found) << c.doc << " gave " << k.toString() << " (" << i++ << ")";
        }
        std::vector<BSONObj> locations;
        access->getLocations(shellDoc(c.doc), &locations);
        EXPECT_EQ(locations.size(), c.locations) << c.doc;
    }
}

TEST_F(TwoDIndexTest, OtherFieldsAreNullOneValueOrTheArrayOfDistinctValues) {
    TwoDAccessMethod* access = create("{ loc: '2d', a: 1, b: -1 }");
    ASSERT_TRUE(access);
    KeySet keys;
    // The document lacks a, so its place holds null. The values 1, 2, 2 of b collapse to the array
    // [ 1, 2 ]. The direction -1 of b leaves the key's content unchanged.
    access->getKeys(shellDoc("{ loc: [ 0, 0 ], b: [ 1, 2, 2 ] }"), &keys);
    ASSERT_EQ(keys.size(), 1u);
    BSONObjBuilder expected;
    appendHash(&expected, *access->getParams().converter, 0, 0);
    expected.appendNull("");
    // appendArray writes the object's bytes under the array type, so the fields "0" and "1" become
    // the array's positions.
    expected.appendArray("", shellDoc("{ 0: 1, 1: 2 }"));
    EXPECT_TRUE(keys.begin()->binaryEqual(expected.obj())) << keys.begin()->toString();
    EXPECT_EQ(access->getParams().otherFields, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", -1}}));
}

TEST_F(TwoDIndexTest, BadLocationsAreUserErrors) {
    TwoDAccessMethod* access = create("{ loc: '2d' }", "{ min: 0, max: 100 }");
    ASSERT_TRUE(access);
    struct Case {
        const char* doc;
        int code;
    };
    // The code tells which step refused. [ 1, [ 2, 3 ] ] starts with a number, so it is one
    // location whose second coordinate is not a number. In [ [ 1, 2 ], 5 ] the list itself is
    // malformed. { a: [ 1 ] } is a list whose one location has too few coordinates.
    const Case cases[] = {
        {"{ loc: [ 1, [ 2, 3 ] ] }", 13026},
        {"{ loc: [ [ 1, 2 ], 5 ] }", 16804},
        {"{ loc: [ -1, 5 ] }", 13027},
        {"{ loc: [ 100.5, 5 ] }", 13027},
        {"{ loc: { a: [ 1 ] } }", 13068},
    };
    for (const Case& c : cases) {
        KeySet keys;
        const auto thrown = unittest::thrownException([&] { access->getKeys(shellDoc(c.doc), &keys); });
        ASSERT_TRUE(thrown) << c.doc;
        EXPECT_EQ(thrown->code, c.code) << c.doc << ": " << thrown->message;
    }
    // The top of the interval lies in the last cell.
    KeySet keys;
    // Scaled plainly, 100 would give 100 * (2^32 / 100) = 2^32, one past the largest 32-bit value,
    // so the upper bound needs this case of its own.
    access->getKeys(shellDoc("{ loc: [ 100, 100 ] }"), &keys);
    ASSERT_EQ(keys.size(), 1u);
    // The 26 is the default precision, since this index's spec sets no bits.
    const GeoHash last(keys.begin()->firstElement(), 26);
    EXPECT_TRUE(last.atMaxX() && last.atMaxY()) << last.toString();
}

TEST_F(TwoDIndexTest, TheCollectionsDocumentsAreIndexedUnderTheirGeohashes) {
    // This document is stored before the index exists and so is indexed by the build; the next one
    // goes through ordinary insertion. Both paths must give the same kind of entry.
    const DiskLoc before = insert(shellDoc("{ _id: 1, loc: [ 10, 20 ], type: 'a' }"));
    TwoDAccessMethod* access = create("{ loc: '2d', type: 1 }");
    ASSERT_TRUE(access);
    const DiskLoc after = insert(shellDoc("{ _id: 2, loc: [ [ 10, 20 ], [ -5, 7 ] ], type: 'b' }"));
    const StatusWith<DiskLoc> refused =
        collection()->insertDocument(shellDoc("{ _id: 3, loc: [ [ 1, 2 ], 5 ] }"), true);
    EXPECT_FALSE(refused.isOK());
    // The record of the refused document must not stay behind when its keys cannot be made.
    EXPECT_EQ(collection()->numRecords(), 2);

    const GeoHashConverter& converter = *access->getParams().converter;
    IndexCursor* raw = nullptr;
    ASSERT_TRUE(access->newCursor(&raw).isOK());
    std::unique_ptr<BtreeIndexCursor> cursor(static_cast<BtreeIndexCursor*>(raw));
    ASSERT_TRUE(cursor->setOptions(CursorOptions()).isOK());
    BSONObjBuilder lowest;
    lowest.appendMinKey("");
    // MinKey sorts before every geohash, so the scan starts at the first entry of the tree.
    ASSERT_TRUE(cursor->seek(lowest.obj()).isOK());
    std::vector<std::pair<std::string, DiskLoc>> entries;
    for (; !cursor->isEOF(); cursor->next()) {
        const BSONObj k = cursor->getKey();
        BSONObjIterator it(k);
        // The iterator is used in key order: the geohash first, then the type in the next
        // statement.
        const Point p = converter.unhashToPoint(it.next());
        entries.emplace_back(p.toString() + " " + it.next().str(), cursor->getValue());
    }
    // The cell corners nearest below the points, in geohash order.
    const std::string at10x20 = converter.unhashToPoint(converter.hash(10, 20)).toString();
    const std::string atMinus5x7 = converter.unhashToPoint(converter.hash(-5, 7)).toString();
    // Decoding a geohash gives a cell corner and not the exact point, so the expected texts are
    // made by the same round trip. -5 lies in the lower half of the x range and 10 in the upper,
    // while both y values lie in the upper half, so the entry at -5 sorts first. The two entries
    // at (10, 20) are then ordered by type.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, DiskLoc>>{
                           {atMinus5x7 + " b", after}, {at10x20 + " a", before}, {at10x20 + " b", after}}));
    // The second document put two keys into the tree, which marks the index as multikey.
    EXPECT_TRUE(collection()->getIndexCatalog()->isMultikey(access->descriptor()));
}

}  // namespace
}  // namespace telvo
