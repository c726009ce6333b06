/*
 * Checks the 2dsphere access method end to end: an index named "geo" is created from shell-style
 * documents, then asked for the keys of a document, or filled through the collection and searched.
 * The key tests mostly compare text forms, with expected cells worked out by
 * S2KeyUtil::cellIdText, so one helper sets the expected form throughout. The fixture supplies the
 * collection and the create, look-up and drop steps. A test must create the index before it asks
 * for keys, and a loop that creates one per case must drop it again, since the name is reused.
 */
#include "telvo/db/index/s2_access_method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// The text of the level-14 cell (the default finest level) that holds the
// longitude/latitude.
std::string cellText(double longitude, double latitude, int level = 14) {
    // S2LatLng takes the latitude first, the reverse of the GeoJSON order of the parameters here.
    // The cell made from a point is a leaf at level 30, and parent(level) widens it; with level 30
    // it stays the leaf.
    return S2KeyUtil::cellIdText(S2CellId(S2LatLng::FromDegrees(latitude, longitude).ToPoint()).parent(level));
}

// The keys of a set in order, each in its text form.
std::vector<std::string> s2KeyTexts(const KeySet& keys) {
    // The order is the set's own, so callers that list their expectations differently sort before
    // they compare.
    std::vector<std::string> out;
    for (const BSONObj& key : keys)
        out.push_back(key.toString());
    return out;
}

// BSONObj::toString prints a string value in double quotes, so an expected key text needs them
// around the cell.
std::string quoted(const std::string& cell) {
    return "\"" + cell + "\"";
}

// Holds no state of its own: each helper looks the index up again by name, so no pointer outlives
// a dropped or rebuilt index.
class S2AccessMethodTest : public unittest::StageCollectionTest {
protected:
    // Creates the index named "geo" on key with the extra spec fields; the
    // refusal (its code and message), if any.
    std::optional<unittest::ThrownException> tryCreate(const BSONObj& key, const BSONObj& options = BSONObj()) {
        // A refusal can arrive in two ways, as an exception out of createIndex or as a status it
        // returns. Both end up in one optional, so a test checks code and message without knowing
        // which path was taken.
        BSONObjBuilder b;
        b << "ns" << kNs << "key" << key << "name" << "geo";
        b.appendElements(options);
        const BSONObj spec = b.obj();
        Status status = Status::OK();
        auto thrown = unittest::thrownException(
            [&] { status = collection()->getIndexCatalog()->createIndex(spec, false, false); });
        // The status is read only when nothing was thrown, because after a throw it still holds
        // its initial OK. Its location is what the tests compare as the refusal code.
        if (!thrown && !status.isOK())
            thrown = unittest::ThrownException{status.location(), status.reason()};
        return thrown;
    }

    // Null when there is no such index or when it is of another access method class. The helpers
    // below dereference the result unchecked, so a test asserts that creation succeeded before it
    // uses them.
    S2AccessMethod* index() {
        IndexCatalog* catalog = collection()->getIndexCatalog();
        const IndexDescriptor* descriptor = catalog->findIndexByName("geo");
        EXPECT_TRUE(descriptor);
        return descriptor ? dynamic_cast<S2AccessMethod*>(catalog->getIndex(descriptor)) : nullptr;
    }

    // Does nothing when the index is absent. It frees the name, without which the next case of a
    // loop would ask for an index that exists already.
    void dropGeo() {
        IndexCatalog* catalog = collection()->getIndexCatalog();
        if (const IndexDescriptor* descriptor = catalog->findIndexByName("geo")) {
            ASSERT_TRUE(catalog->dropIndex(descriptor).isOK());
        }
    }

    // The keys getKeys gives for the document, in their text forms.
    std::vector<std::string> keysOf(const char* document) {
        // Keys are computed without being stored, so one index can serve many documents that have
        // no _id.
        KeySet keys;
        index()->getKeys(shellDoc(document), &keys);
        return s2KeyTexts(keys);
    }

    // The records whose entry in the index is key.
    std::vector<DiskLoc> find(const BSONObj& key) {
        return unittest::recordsUnderKey(index(), key);
    }
};

// Reads the levels back from the opened index, so it covers both the parsing of the spec and the
// defaults. Equal levels are accepted, as with 30 and 30; a finest level below the coarsest is
// not, even when the coarsest is the default, as with 5 against 7.
TEST_F(S2AccessMethodTest, TheSpecGivesTheLevelsWithinTheirRanges) {
    struct Case {
        const char* options;
        int finest;
        int coarsest;
        int code;  // of the refusal, or 0
        const char* message;
    };
    // Numbers are narrowed, not refused: 20.9 is cut to 20, and 4294967316, which is 2^32 + 20,
    // keeps its low 32 bits and also gives 20. A value that is no number, such as the string '20'
    // or null, leaves the default in place.
    const Case cases[] = {
        {"{ }", 14, 7, 0, ""},
        {"{ finestIndexedLevel: 20.9 }", 20, 7, 0, ""},
        {"{ finestIndexedLevel: '20' }", 14, 7, 0, ""},
        {"{ finestIndexedLevel: NumberLong(4294967316), coarsestIndexedLevel: 0 }", 20, 0, 0, ""},
        {"{ finestIndexedLevel: 30, coarsestIndexedLevel: 30 }", 30, 30, 0, ""},
        {"{ coarsestIndexedLevel: null }", 14, 7, 0, ""},
        {"{ coarsestIndexedLevel: -1 }", 0, 0, 16747, "coarsestIndexedLevel must be >= 0"},
        {"{ finestIndexedLevel: 31 }", 0, 0, 16748, "finestIndexedLevel must be <= 30"},
        {"{ finestIndexedLevel: 5 }", 0, 0, 16749, "finestIndexedLevel must be >= coarsestIndexedLevel"},
        // The checks run in the order of the table: the coarsest level first.
        {"{ finestIndexedLevel: 31, coarsestIndexedLevel: -1 }", 0, 0, 16747, "coarsestIndexedLevel must be >= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const auto thrown = tryCreate(shellDoc("{ loc: '2dsphere' }"), shellDoc(c.options));
        if (c.code != 0) {
            // An assertion is needed here, not an expectation, because the lines after it
            // dereference the optional.
            ASSERT_TRUE(thrown);
            EXPECT_EQ(thrown->code, c.code);
            EXPECT_EQ(thrown->message, c.message);
            // A refused spec must leave no entry behind. That is also why this branch can go on to
            // the next case without dropping anything.
            EXPECT_EQ(collection()->getIndexCatalog()->findIndexByName("geo", true), nullptr);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown->message;
        ASSERT_TRUE(index());
        EXPECT_EQ(index()->params().finestIndexedLevel, c.finest);
        EXPECT_EQ(index()->params().coarsestIndexedLevel, c.coarsest);
        // The cell limit and the warning threshold stay at the defaults of S2IndexSettings
        // whatever levels the spec gives.
        EXPECT_EQ(index()->params().maxCoveringCells, 50);
        EXPECT_EQ(index()->params().keysWarningThreshold, 200u);
        dropGeo();
    }
}

// Numeric fields may stand before or after the geo field, in either direction and as a 64-bit
// number, and a second 2dsphere field is allowed. A string naming another index type is refused,
// and the message ends with the offending element as text.
TEST_F(S2AccessMethodTest, TheKeyPatternNeedsAGeoFieldAndNumbersBesideIt) {
    struct Case {
        const char* key;
        int code;  // of the refusal, or 0
        const char* message;
    };
    const Case cases[] = {
        {"{ loc: '2dsphere' }", 0, ""},
        {"{ loc: '2dsphere', a: 1 }", 0, ""},
        {"{ a: -1, loc: '2dsphere', b: NumberLong(1), other: '2dsphere' }", 0, ""},
        {"{ loc: '2dsphere', t: 'text' }", 16823,
         "Cannot use 2dsphere index with other special index types: t: \"text\""},
        {"{ loc: '2dsphere', h: 'hashed' }", 16823,
         "Cannot use 2dsphere index with other special index types: h: \"hashed\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto thrown = tryCreate(shellDoc(c.key));
        if (c.code != 0) {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(thrown->code, c.code);
            EXPECT_EQ(thrown->message, c.message);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown->message;
        EXPECT_TRUE(index());
        // Each accepted key pattern builds under the same name, so it has to go before the next
        // one.
        dropGeo();
    }
}

// A point gives one key at the finest level because a single cell is enough to hold it. The cases
// also pin that GeoJSON and both legacy forms of a location, array and object, lead to the same
// cell, and that a document without the field is indexed under null, not skipped.
TEST_F(S2AccessMethodTest, KeysOfPointsAreTheirCellAtTheFinestLevelAndNullWithoutTheField) {
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere' }")));
    struct Case {
        const char* document;
        std::vector<std::string> keys;
    };
    // The first expectation is a literal, not a call to cellText, so a change to the text format
    // itself fails here, although the other cases would follow it.
    const Case cases[] = {
        // Worked out by hand: the cell text of (0, 0) in the key utilities'
        // tests.
        {"{ loc: { type: 'Point', coordinates: [ 0, 0 ] } }", {"{ : \"0f20000000000000\" }"}},
        {"{ loc: { type: 'Point', coordinates: [ 1, 2 ] } }", {"{ : " + quoted(cellText(1, 2)) + " }"}},
        // A legacy pair that is a longitude/latitude is that point.
        {"{ loc: [ 1, 2 ] }", {"{ : " + quoted(cellText(1, 2)) + " }"}},
        {"{ loc: { x: 1, y: 2 } }", {"{ : " + quoted(cellText(1, 2)) + " }"}},
        {"{ loc: { type: 'Point', coordinates: [ -180, 90 ] } }", {"{ : " + quoted(cellText(-180, 90)) + " }"}},
        {"{ other: 1 }", {"{ : null }"}},
        // Equal cells are one key.
        {"{ loc: { type: 'MultiPoint', coordinates: [ [ 1, 2 ], [ 1, 2 ] ] } }",
         {"{ : " + quoted(cellText(1, 2)) + " }"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = c.keys;
        // Both sides are sorted as text, so the cases do not depend on the order in which the set
        // holds its keys.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = keysOf(c.document);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.document;
    }
    // The face digit, the "f" and one digit for each of 14 levels: 2 + 14 = 16.
    EXPECT_EQ(cellText(1, 2).size(), 16u);
}

// The path is expanded through the array in the middle, so two array members with one point each
// give two keys. An array at the end of the path is different: it is read as one value, as the
// refusals further down show.
TEST_F(S2AccessMethodTest, GeometriesThroughAnArrayOnThePathAreEachIndexed) {
    ASSERT_FALSE(tryCreate(shellDoc("{ 'locs.pt': '2dsphere' }")));
    KeySet keys;
    index()->getKeys(shellDoc("{ locs: [ { pt: { type: 'Point', coordinates: [ 1, 2 ] } }, "
                              "{ pt: { type: 'Point', coordinates: [ 3, 4 ] } } ] }"),
                     &keys);
    std::vector<std::string> expected = {"{ : " + quoted(cellText(1, 2)) + " }",
                                         "{ : " + quoted(cellText(3, 4)) + " }"};
    // Only the expected list is sorted. The set already yields its keys in order, and for cell
    // texts of equal length that order agrees with the order of the strings.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s2KeyTexts(keys), expected);
}

// The exact covering is up to the S2 coverer, so the test checks what a covering must satisfy
// instead of naming cells: known points of the shape fall in some key cell, and points well away
// from it fall in none.
TEST_F(S2AccessMethodTest, KeysOfLinesAndPolygonsAreCellsThatCoverThem) {
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere' }")));
    struct Case {
        const char* document;
        // Points of the geometry: each lies in one of the key cells.
        std::vector<std::pair<double, double>> inside;
        // Points far from it: none lies in a key cell.
        std::vector<std::pair<double, double>> outside;
    };
    // The middle of the line is given slightly above latitude 0.5 because an edge is an arc of a
    // great circle, which runs a little north of the straight line in degrees. The shape across
    // the antimeridian must be the narrow one, two degrees wide, not its wide counterpart round
    // the globe.
    const Case cases[] = {
        {"{ loc: { type: 'LineString', coordinates: [ [ 0, 0 ], [ 1, 1 ] ] } }",
         {{0, 0}, {1, 1}, {0.5, 0.50003}},
         {{0, 3}, {3, 0}, {-3, -3}}},
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 10, 10 ], [ 12, 10 ], [ 12, 12 ], [ 10, 12 ], [ 10, 10 ] ] ] "
         "} }",
         {{10, 10}, {11, 11}, {12, 12}, {10.5, 11.9}},
         {{7, 7}, {15, 11}, {11, 15}}},
        // Across the antimeridian.
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 179, -1 ], [ -179, -1 ], [ -179, 1 ], [ 179, 1 ], "
         "[ 179, -1 ] ] ] } }",
         {{180, 0}, {-179.5, 0.5}, {179.5, -0.5}},
         {{0, 0}, {175, 0}, {-175, 0}}},
        {"{ loc: { type: 'GeometryCollection', geometries: [ { type: 'Point', coordinates: [ 40, 40 ] }, "
         "{ type: 'LineString', coordinates: [ [ -40, -40 ], [ -41, -40 ] ] } ] } }",
         {{40, 40}, {-40, -40}, {-41, -40}},
         {{0, 0}, {40, -40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        KeySet keys;
        index()->getKeys(shellDoc(c.document), &keys);
        ASSERT_FALSE(keys.empty());
        // 50 is the default maxCoveringCells. The coverer can exceed its cell limit when the
        // minimum level forces small cells on a large region; these shapes are small enough to
        // stay under it.
        ASSERT_LE(keys.size(), 50u);
        std::vector<std::string> cells;
        for (const BSONObj& key : keys) {
            ASSERT_EQ(key.nFields(), 1);
            // A covered geometry must give cell texts, not the null of a missing field.
            ASSERT_EQ(key.firstElement().type(), String);
            const std::string cell = key.firstElement().str();
            // Levels 7 to 14: the face, "f" and 7 to 14 digits.
            EXPECT_GE(cell.size(), 9u) << cell;
            EXPECT_LE(cell.size(), 16u) << cell;
            cells.push_back(cell);
        }
        auto inSomeCell = [&](double longitude, double latitude) {
            // Containment is tested on the text alone: the leaf text has 32 characters, and a cell
            // holds the point exactly when its own text is a prefix. A leaf that starts "0f20"
            // lies in cells "0f2" and "0f20" but not in "0f21".
            const std::string leaf = cellText(longitude, latitude, 30);
            for (const std::string& cell : cells) {
                if (leaf.compare(0, cell.size(), cell) == 0)
                    return true;
            }
            return false;
        };
        for (const auto& [longitude, latitude] : c.inside)
            EXPECT_TRUE(inSomeCell(longitude, latitude)) << longitude << ", " << latitude;
        // A covering may stick out past the shape by part of a cell, and a level-7 cell is roughly
        // a degree across. The outside points are more than two degrees away, so a coarse cell at
        // the edge cannot reach them.
        for (const auto& [longitude, latitude] : c.outside)
            EXPECT_FALSE(inSomeCell(longitude, latitude)) << longitude << ", " << latitude;
    }
}

// Two codes are told apart: 16754 for a value that is neither object nor array, and 16755 for an
// object or array that yields no usable spherical region. Each document is tried twice, straight
// through getKeys and as an insert, because the second must also leave the collection unchanged.
TEST_F(S2AccessMethodTest, BadGeometriesAreRefusedWithTheirCodesWithoutAnAbort) {
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere' }")));
    struct Case {
        const char* document;
        int code;
        std::string message;
    };
    // The ring cases cover a self-crossing, a repeated vertex, an edge between antipodal points
    // and a ring that is not closed. The line between antipodal points fails for a like reason: no
    // single shortest arc joins its ends.
    const Case cases[] = {
        {"{ loc: 5 }", 16754, "Can't parse geometry from element: loc: 5"},
        {"{ loc: 'x' }", 16754, "Can't parse geometry from element: loc: \"x\""},
        {"{ loc: { foo: 1 } }", 16755, "Can't extract geo keys from object, malformed geometry?: { loc: { foo: 1 } }"},
        // Not a valid longitude/latitude: no spherical region.
        {"{ loc: [ 200, 0 ] }", 16755, "Can't extract geo keys from object, malformed geometry?: { loc: [ 200, 0 ] }"},
        // An array of geometries at the end of the path is one value.
        {"{ loc: [ { type: 'Point', coordinates: [ 1, 2 ] }, { type: 'Point', coordinates: [ 3, 4 ] } ] }", 16755,
         "Can't extract geo keys from object, malformed geometry?: "},
        // Flat shapes have no spherical region either.
        {"{ loc: { $box: [ [ 0, 0 ], [ 1, 1 ] ] } }", 16755, "Can't extract geo keys from object"},
        // Rings S2 would refuse (or abort on) when built unchecked.
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 0, 0 ], [ 2, 2 ], [ 2, 0 ], [ 0, 2 ], [ 0, 0 ] ] ] } }", 16755,
         "Can't extract geo keys from object"},
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 0, 0 ], [ 1, 0 ], [ 1, 0 ], [ 0, 0 ] ] ] } }", 16755,
         "Can't extract geo keys from object"},
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 0, 0 ], [ 180, 0 ], [ 90, 10 ], [ 0, 0 ] ] ] } }", 16755,
         "Can't extract geo keys from object"},
        {"{ loc: { type: 'Polygon', coordinates: [ [ [ 0, 0 ], [ 1, 0 ], [ 1, 1 ], [ 0, 1 ] ] ] } }", 16755,
         "Can't extract geo keys from object"},
        {"{ loc: { type: 'LineString', coordinates: [ [ 0, 0 ], [ 180, 0 ] ] } }", 16755,
         "Can't extract geo keys from object"},
        {"{ loc: { type: 'Point', coordinates: [ 0, 91 ] } }", 16755, "Can't extract geo keys from object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        KeySet keys;
        const auto thrown = unittest::thrownException([&] { index()->getKeys(shellDoc(c.document), &keys); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, c.code);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the expected text. Several cases give just the beginning.
        EXPECT_EQ(thrown->message.rfind(c.message, 0), 0u) << thrown->message;

        // Through the collection the insert fails and nothing is stored.
        BSONObjBuilder withId;
        // The field comes first and is added here because the documents of the table carry no _id.
        withId.append("_id", 1);
        withId.appendElements(shellDoc(c.document));
        // Taken inside the loop, so each case is compared with the count just before its own
        // insert.
        const long long before = collection()->numRecords();
        const StatusWith<DiskLoc> inserted = collection()->insertDocument(withId.obj(), true);
        EXPECT_FALSE(inserted.isOK());
        // The message names the document as stored, with its _id.
        const std::string refusal = c.message.substr(0, c.message.find("?: "));
        // The expected text is cut before "?: " because the document printed after it now differs.
        // Messages without that mark, such as those of 16754, are searched for whole, since substr
        // up to npos keeps everything.
        EXPECT_NE(inserted.getStatus().reason().find(refusal), std::string::npos) << inserted.getStatus().toString();
        EXPECT_EQ(collection()->numRecords(), before);
    }
}

// The keys are the product of the cells and the values of the other field: one cell and two tags
// give two keys. An empty array counts as the one value undefined, a missing field as null, and an
// embedded object is kept whole. The null for a missing geometry is combined in the same way.
TEST_F(S2AccessMethodTest, OtherFieldsMultiplyTheKeysOneValueEach) {
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere', tags: 1 }")));
    // One point serves the first four cases, so they share one cell and differ just in the second
    // field.
    const std::string cell = quoted(cellText(1, 2));
    struct Case {
        const char* document;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"{ loc: { type: 'Point', coordinates: [ 1, 2 ] }, tags: [ 'a', 'b' ] }",
         {"{ : " + cell + ", : \"a\" }", "{ : " + cell + ", : \"b\" }"}},
        {"{ loc: { type: 'Point', coordinates: [ 1, 2 ] }, tags: [] }", {"{ : " + cell + ", : undefined }"}},
        {"{ loc: { type: 'Point', coordinates: [ 1, 2 ] } }", {"{ : " + cell + ", : null }"}},
        {"{ loc: { type: 'Point', coordinates: [ 1, 2 ] }, tags: { x: 1 } }", {"{ : " + cell + ", : { x: 1 } }"}},
        {"{ tags: 5 }", {"{ : null, : 5 }"}},
    };
    // Compared unsorted, so the order of the keys is checked too: within one cell, "a" comes
    // before "b".
    for (const Case& c : cases)
        EXPECT_EQ(keysOf(c.document), c.keys) << c.document;
}

// Exceeding the threshold logs but drops nothing. The number of keys is predicted from the same
// polygon without tags, so the test does not depend on how many cells the coverer picks.
TEST_F(S2AccessMethodTest, ManyKeysAreAllKeptWithOneWarning) {
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere', tags: 1 }")));
    const char* document =
        "{ _id: 1, loc: { type: 'Polygon', coordinates: [ [ [ 10, 10 ], [ 12, 10 ], [ 12, 12 ], [ 10, 12 ], "
        "[ 10, 10 ] ] ] }, tags: [ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 ] }";
    KeySet cells;
    // The missing tags field adds a single null to each cell, so the size of this set is the
    // number of cells.
    index()->getKeys(shellDoc("{ loc: { type: 'Polygon', coordinates: [ [ [ 10, 10 ], [ 12, 10 ], [ 12, 12 ], "
                              "[ 10, 12 ], [ 10, 10 ] ] ] } }"),
                     &cells);
    // Guards the premise: with ten tags it takes at least 21 cells to pass the threshold of 200.
    // With fewer there would be no warning, and the count below would fail for the wrong reason.
    ASSERT_GT(cells.size() * 10, 200u);

    unittest::LogCapture logs;
    KeySet keys;
    index()->getKeys(shellDoc(document), &keys);
    EXPECT_EQ(keys.size(), cells.size() * 10);
    // The text includes the number of keys, so the warning must report the real total. It is
    // counted before the document is inserted, which keeps whatever the insert logs out of the
    // result.
    EXPECT_EQ(logs.count("insert of geo object generated lots of keys (" + std::to_string(keys.size()) +
                         ") consider creating larger buckets. obj="),
              1);

    // Through the collection every key is stored.
    insert(shellDoc(document));
    // This is the first document stored in the collection, so the entries that validate counts are
    // all its own.
    long long numKeys = 0;
    ASSERT_TRUE(index()->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, static_cast<long long>(keys.size()));
}

// The order of the steps matters: two documents are stored before the index exists and two after,
// so the same look-up meets entries from the build and from later inserts. The GeoJSON point and
// the legacy pair at the same place must share one key.
TEST_F(S2AccessMethodTest, StoredPointsAreFoundUnderTheirCellText) {
    const DiskLoc before = insert(shellDoc("{ _id: 1, loc: { type: 'Point', coordinates: [ 0, 0 ] } }"));
    const DiskLoc missing = insert(shellDoc("{ _id: 2 }"));
    // The build over stored documents and later inserts make the same keys.
    ASSERT_FALSE(tryCreate(shellDoc("{ loc: '2dsphere' }")));
    const DiskLoc after = insert(shellDoc("{ _id: 3, loc: [ 0, 0 ] }"));
    const DiskLoc elsewhere = insert(shellDoc("{ _id: 4, loc: { type: 'Point', coordinates: [ 1, 2 ] } }"));

    // Both records sit under one key, and the comparison fixes their order as well: the earlier
    // stored one first.
    EXPECT_EQ(find(shellDoc("{ '': '0f20000000000000' }")), (std::vector<DiskLoc>{before, after}));
    BSONObjBuilder elsewhereKey;
    elsewhereKey.append("", cellText(1, 2));
    EXPECT_EQ(find(elsewhereKey.obj()), (std::vector<DiskLoc>{elsewhere}));
    // A document without the field can be found through the index, under null.
    EXPECT_EQ(find(shellDoc("{ '': null }")), (std::vector<DiskLoc>{missing}));

    // Removing one record must take away just its own entry and leave the other one under the same
    // key.
    collection()->deleteDocument(before, false, true, nullptr);
    EXPECT_EQ(find(shellDoc("{ '': '0f20000000000000' }")), (std::vector<DiskLoc>{after}));
}

}  // namespace
}  // namespace telvo
