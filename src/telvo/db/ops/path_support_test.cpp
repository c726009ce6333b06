/*
 * Checks the path functions mostly through tables of cases, with expected codes, exact messages
 * and resulting documents. Output arguments often start with odd values such as 99 or 12345, so
 * that a call which must not write them is noticed. A randomized test holds findTarget's shortcut
 * for one-part paths against the general search and a plain walk over the children. createRest
 * joins the search and the creation in the order an update needs them, and the failure cases call
 * createPathAt directly.
 */
#include "telvo/db/ops/path_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"

namespace telvo {
namespace {

using namespace pathsupport;

// The empty part is tried in the middle, at the end and at the start. "a.$" passes, because this
// check looks for empty parts only and leaves "$" to isPositional.
TEST(PathSupportTest, UpdatablePaths) {
    struct Case {
        const char* path;
        const char* reason;  // empty: updatable
    } cases[] = {
        {"a", ""},
        {"a.b.0.c", ""},
        {"a.$", ""},
        {"", "An empty update path is not valid."},
        {"a..b",
         "The update path 'a..b' contains an empty field name, which is not allowed."},
        {"a.", "The update path 'a.' contains an empty field name, which is not allowed."},
        {".a", "The update path '.a' contains an empty field name, which is not allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FieldRef path(c.path);
        Status status = isUpdatable(path);
        // An empty reason marks a path that must pass; the failing rows all share one code and
        // differ in their message.
        if (*c.reason == '\0') {
            EXPECT_TRUE(status.isOK()) << status.toString();
        } else {
            EXPECT_EQ(ErrorCode::EmptyFieldName, status.code());
            EXPECT_EQ(c.reason, status.reason());
        }
    }
}

// Rows without a "$" part expect first to keep its starting 99, while count must change from 7 to
// 0: the count is written even when nothing is found. "a.$b" shows that a name merely starting
// with "$" does not count.
TEST(PathSupportTest, PositionalParts) {
    struct Case {
        const char* path;
        std::size_t count;
        std::size_t first;
    } cases[] = {
        {"a.b", 0, 99}, {"a.$", 1, 1}, {"a.$.b.$", 2, 1}, {"$.a", 1, 0}, {"a.$b", 0, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FieldRef path(c.path);
        std::size_t first = 99;
        std::size_t count = 7;
        EXPECT_EQ(c.count > 0, isPositional(path, &first, &count));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.first, first);
    }
}

// The largest 64-bit value is accepted and the next one refused. The 21-digit row reaches exactly
// that largest value after 20 digits, so it is the final 0 that must be refused.
TEST(PathSupportTest, NumericParts) {
    struct Case {
        const char* text;
        bool numeric;
        std::size_t value;
    } cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"", true, 0},
        {"1500000", true, 1500000},
        {"18446744073709551615", true, 18446744073709551615ULL},
        // Past 64 bits: no array position, rather than a wrapped one.
        {"18446744073709551616", false, 0},
        {"18446744073709551617", false, 0},
        {"184467440737095516150", false, 0},
        {"1a", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Refused texts must leave this value in place, which shows that no partial result leaks
        // out of a failed parse.
        std::size_t value = 12345;
        EXPECT_EQ(c.numeric, isNumeric(c.text, &value));
        EXPECT_EQ(c.numeric ? c.value : 12345, value);
    }
}

TEST(PathSupportTest, LongestPrefix) {
    struct Case {
        const char* doc;
        const char* path;
        ErrorCode::Error code;
        const char* reason;
        std::size_t idxFound;
        const char* elemFound;  // Element::toString; empty: not looked at
    } cases[] = {
        {"{a: {b: 1}}", "a.b", ErrorCode::OK, "", 1, "b: 1"},
        {"{a: {b: 1}}", "a.b.c", ErrorCode::PathNotViable,
         "cannot use the part (b of a.b.c) to traverse the element ({b: 1})", 1, "b: 1"},
        {"{a: {b: {}}}", "a.b.c", ErrorCode::OK, "", 1, "b: {}"},
        {"{a: {b: 1}}", "a.x", ErrorCode::OK, "", 0, "a: { b: 1 }"},
        {"{a: {b: 1}}", "x.y", ErrorCode::NonExistentPath, "cannot find path in the document",
         0, ""},
        {"{}", "a", ErrorCode::NonExistentPath, "either the document or the path are empty", 0,
         ""},
        {"{a: 5}", "a.b", ErrorCode::PathNotViable,
         "cannot use the part (a of a.b) to traverse the element ({a: 5})", 0, "a: 5"},
        {"{a: [1, 2]}", "a.1", ErrorCode::OK, "", 1, "1: 2"},
        {"{a: [1, 2]}", "a.01", ErrorCode::OK, "", 1, "1: 2"},
        {"{a: [1, 2]}", "a.5", ErrorCode::OK, "", 0, "a: [ 1, 2 ]"},
        {"{a: [1, 2]}", "a.x", ErrorCode::PathNotViable,
         "cannot use the part (a of a.x) to traverse the element ({a: [ 1, 2 ]})", 0,
         "a: [ 1, 2 ]"},
        // 2^64 + 1 would wrap to position 1.
        {"{a: [1, 2]}", "a.18446744073709551617", ErrorCode::PathNotViable,
         "cannot use the part (a of a.18446744073709551617) to traverse the element "
         "({a: [ 1, 2 ]})",
         0, "a: [ 1, 2 ]"},
        {"{a: [{b: 1}, {b: 2}]}", "a.1.b", ErrorCode::OK, "", 2, "b: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc) + " " + c.path);
        MutableDocument doc(fromjson(c.doc));
        FieldRef path(c.path);
        std::size_t idxFound = 99;
        Element elemFound;
        Status status = findLongestPrefix(path, doc.root(), &idxFound, &elemFound);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        // The rows without an expected element are the NonExistentPath ones. The search returns
        // there without writing its outputs, so there is nothing to compare.
        if (*c.elemFound != '\0') {
            EXPECT_EQ(c.idxFound, idxFound);
            EXPECT_EQ(c.elemFound, elemFound.toString());
        }
    }
}

// The children of root named name, first to last, by a walk over every
// child's name.
Element firstChildNamedByWalk(Element root, StringData name) {
    // Compares each name itself instead of calling findFirstChildNamed, so that it can serve as an
    // independent reference for that method.
    for (Element child = root.leftChild(); child.ok(); child = child.rightSibling())
        if (child.getFieldName() == name)
            return child;
    return Element();
}

// A one-part path's target under an object is its first child of that name,
// as the longest prefix finds it. Generated documents mix names read from
// the stored bytes (their sizes known or not yet), names of elements built
// without bytes, leaf elements, and repeated and empty names.
TEST(PathSupportTest, OnePartTargetsMatchTheLongestPrefix) {
    // "a" and "ab" share a beginning, so a comparison that ignored the length would mix them up.
    // Five names for up to five fields make repeated names likely.
    const char* const names[] = {"a", "b", "ab", "_id", ""};
    // The fixed seed gives the same documents on every run, so a failing round can be repeated.
    std::mt19937 random(20261220);
    for (int round = 0; round < 60; ++round) {
        BSONObjBuilder stored;
        // Zero stored fields together with zero edits leaves an empty root, the case the general
        // search answers before it looks at the path.
        const int storedFields = static_cast<int>(random() % 4);
        for (int i = 0; i < storedFields; ++i)
            stored.append(names[random() % 5], i);
        MutableDocument doc(stored.obj(), round % 2 ? MutableDocument::kInPlaceOn : MutableDocument::kInPlaceOff);
        // Some names are read before the edits, so that their sizes are known.
        if (random() % 2)
            (void)doc.root().findFirstChildNamed("zz");
        const int edits = static_cast<int>(random() % 3);
        for (int i = 0; i < edits; ++i) {
            const char* const name = names[random() % 5];
            Element added = random() % 2 ? doc.makeElementObject(name) : doc.makeElementInt(name, 7);
            // An element pushed to the front comes before a stored one of the same name and must
            // then be the one that is found.
            ASSERT_TRUE((random() % 2 ? doc.root().pushBack(added) : doc.root().pushFront(added)).isOK());
        }
        // "x" is never generated and so is always missing. The empty name may belong to a child,
        // but as a path it has no parts.
        for (const char* const name : {"a", "b", "ab", "_id", "", "x"}) {
            SCOPED_TRACE(doc.getObject().toString() + " path '" + name + "'");
            const Element walked = firstChildNamedByWalk(doc.root(), name);
            const Element found = doc.root().findFirstChildNamed(name);
            ASSERT_EQ(walked.ok(), found.ok());
            if (walked.ok()) {
                // Two added elements can share both the name and the value 7, so the test compares
                // their indexes and not their contents.
                EXPECT_EQ(walked.getIdx(), found.getIdx());
            }

            FieldRef path(name);
            std::size_t plainIdx = 99;
            Element plainElem;
            const Status plain = findLongestPrefix(path, doc.root(), &plainIdx, &plainElem);
            std::size_t idxFound = 99;
            Element elemFound;
            // The index 0 switches the substitution off, so the path stays as the plain search saw
            // it and both searches get the same input.
            const Status target = findTarget(&path, 0, StringData(), doc.root(), &idxFound, &elemFound);
            // The one intended difference: where the plain search reports NonExistentPath,
            // findTarget succeeds with index 0 and no element.
            if (plain.code() == ErrorCode::NonExistentPath) {
                EXPECT_TRUE(target.isOK()) << target.toString();
                EXPECT_EQ(0u, idxFound);
                EXPECT_FALSE(elemFound.ok());
                // The empty path is left out, because it finds nothing even when a child with an
                // empty name exists and the walk returned it.
                if (path.numParts() == 1) {
                    EXPECT_FALSE(walked.ok());
                }
                continue;
            }
            // With one part under a non-empty object, the plain search either fails as above or
            // reaches the child. What remains is therefore a hit, and both searches must name the
            // same index and element.
            ASSERT_EQ(plain.code(), target.code()) << plain.toString() << " / " << target.toString();
            EXPECT_EQ(plainIdx, idxFound);
            ASSERT_EQ(plainElem.ok(), elemFound.ok());
            if (plainElem.ok()) {
                EXPECT_EQ(plainElem.getIdx(), elemFound.getIdx());
            }
        }
    }
}

// The document has a field, so it is the path without parts alone that triggers the early return.
TEST(PathSupportTest, EmptyPathHasNoPrefix) {
    MutableDocument doc(fromjson("{a: 1}"));
    FieldRef path;
    std::size_t idxFound = 0;
    Element elemFound;
    Status status = findLongestPrefix(path, doc.root(), &idxFound, &elemFound);
    EXPECT_EQ(ErrorCode::NonExistentPath, status.code());
    EXPECT_EQ("either the document or the path are empty", status.reason());
}

// Creates the missing rest of path below its longest existing prefix, the way
// the modifiers do, with the value 1 at its end.
Status createRest(MutableDocument& doc, const FieldRef& path) {
    std::size_t idxFound = 0;
    Element elemFound;
    Status status = findLongestPrefix(path, doc.root(), &idxFound, &elemFound);
    // idxFound is the last part that exists, so creation starts one later. For a.2.b.c in {a: []}
    // the search stops at a with index 0, and createPathAt begins at part 1, the position 2.
    std::size_t idxFirst = idxFound + 1;
    // Nothing exists yet, and the search has left both outputs unwritten: creation starts with
    // part 0 under the root.
    if (status.code() == ErrorCode::NonExistentPath) {
        elemFound = doc.root();
        idxFirst = 0;
    } else if (!status.isOK()) {
        return status;
    }
    // The new element must carry the last part's name, since createPathAt attaches it as it is.
    // The path needs at least one part here.
    Element value = doc.makeElementInt(path.getPart(path.numParts() - 1), 1);
    return createPathAt(path, idxFirst, elemFound, value);
}

// The array rows cover the ways an item can join. With [5, 6] and a.3 one null fills position 2
// before the value goes to 3. With [5] and a.1.b no padding is needed and the value is wrapped as
// {b: 1}. For a.2.b.c the wrapped item is the new object b.
TEST(PathSupportTest, CreatePath) {
    struct Case {
        const char* doc;
        const char* path;
        ErrorCode::Error code;
        const char* reason;
        const char* result;
    } cases[] = {
        {"{}", "a", ErrorCode::OK, "", "{a: 1}"},
        {"{}", "a.b.c", ErrorCode::OK, "", "{a: {b: {c: 1}}}"},
        {"{a: {}}", "a.b.c", ErrorCode::OK, "", "{a: {b: {c: 1}}}"},
        {"{a: {x: 0}}", "a.b", ErrorCode::OK, "", "{a: {x: 0, b: 1}}"},
        {"{a: []}", "a.2", ErrorCode::OK, "", "{a: [null, null, 1]}"},
        {"{a: []}", "a.2.b.c", ErrorCode::OK, "", "{a: [null, null, {b: {c: 1}}]}"},
        {"{a: [5]}", "a.1.b", ErrorCode::OK, "", "{a: [5, {b: 1}]}"},
        {"{a: [5, 6]}", "a.3", ErrorCode::OK, "", "{a: [5, 6, null, 1]}"},
        {"{a: {b: []}}", "a.b.0", ErrorCode::OK, "", "{a: {b: [1]}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc) + " " + c.path);
        MutableDocument doc(fromjson(c.doc));
        FieldRef path(c.path);
        Status status = createRest(doc, path);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        // A binary comparison covers the field names too, so items pushed under an empty name must
        // come out numbered like those of a parsed array.
        EXPECT_TRUE(doc.getObject().binaryEqual(fromjson(c.result)))
            << doc.getObject().toString();
    }
}

// Calls createPathAt without the search, which would already refuse a.x as PathNotViable. 1500001
// is one above the padding limit. The last row starts at index 2 of a two-part path, which is
// where a path that exists in full would lead.
TEST(PathSupportTest, CreatePathFailures) {
    struct Case {
        const char* path;
        std::size_t idxFirst;
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        {"a.x", 1, ErrorCode::InvalidPath, "Array require numeric fields"},
        // 2^64 + 1 is no position to pad to or to append at.
        {"a.18446744073709551617", 1, ErrorCode::InvalidPath, "Array require numeric fields"},
        {"a.1500001", 1, ErrorCode::CannotBackfillArray,
         "can't backfill array to larger than 1500000 elements"},
        {"a.1", 2, ErrorCode::BadValue, "index larger than path size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MutableDocument doc(fromjson("{a: []}"));
        FieldRef path(c.path);
        Element array = doc.root().leftChild();
        // The name does not matter, as every case has to fail before the value is attached.
        Element value = doc.makeElementInt("v", 1);
        Status status = createPathAt(path, c.idxFirst, array, value);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        // All these checks come before the first append, so not even padding may be left in the
        // array.
        EXPECT_EQ(0u, array.countChildren());
    }
}

TEST(PathSupportTest, PaddingReachesTheLimitInclusive) {
    MutableDocument doc(fromjson("{a: []}"));
    FieldRef path("a.1500000");
    Element array = doc.root().leftChild();
    ASSERT_TRUE(createPathAt(path, 1, array, doc.makeElementInt("1500000", 7)).isOK());
    // The limit applies to the padding and not to the final size: 1500000 nulls fill the positions
    // 0 to 1499999, and the value becomes one item more, at position 1500000.
    ASSERT_EQ(kMaxPaddingAllowed + 1, array.countChildren());
    EXPECT_EQ(Null, array.findNthChild(kMaxPaddingAllowed - 1).getType());
    EXPECT_EQ(7, array.findNthChild(kMaxPaddingAllowed).getValueInt());
}

// For "$" the flag is true although the index is 0, the same index as for no "$" at all. The row
// with two "$" parts expects both outputs to be filled in even though the call fails.
TEST(PathSupportTest, ModifierPathParsing) {
    struct Case {
        const char* path;
        ErrorCode::Error code;
        const char* reason;
        bool positional;
        std::size_t posDollar;
    } cases[] = {
        {"a.b", ErrorCode::OK, "", false, 0},
        {"a.$.b", ErrorCode::OK, "", true, 1},
        {"$", ErrorCode::OK, "", true, 0},
        {"a.$.b.$", ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'", true, 1},
        {"a..b", ErrorCode::EmptyFieldName,
         "The update path 'a..b' contains an empty field name, which is not allowed.", false, 0},
        {"", ErrorCode::EmptyFieldName, "An empty update path is not valid.", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BSONObjBuilder builder;
        // The path is the field's name. The value 1 is only a filler, as parseModifierPath reads
        // nothing but the name.
        builder.append(c.path, 1);
        BSONObj modExpr = builder.obj();
        FieldRef path;
        std::size_t posDollar = 99;
        bool positional = false;
        Status status = parseModifierPath(modExpr.firstElement(), &path, &posDollar, &positional);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        // An invalid path is refused before the outputs are written. posDollar would still be 99
        // here, so the table's values for those rows are not compared.
        if (status.code() != ErrorCode::EmptyFieldName) {
            EXPECT_EQ(c.positional, positional);
            EXPECT_EQ(c.posDollar, posDollar);
        }
    }
}

// The steps share one path object and build on each other: the refused call must leave "$" in
// place for the substitution after it, and the third call needs the "3" that the second one
// stored.
TEST(PathSupportTest, PositionalSubstitution) {
    FieldRef path("a.$.b");
    Status status = substitutePositional(&path, 1, StringData());
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ(
        "The positional operator did not find the match needed from the query. "
        "Unexpanded update: a.$.b",
        status.reason());
    ASSERT_TRUE(substitutePositional(&path, 1, "3").isOK());
    EXPECT_EQ("a.3.b", path.dottedField());
    // A path that holds an earlier document's position, as the modifiers of
    // a multi-update keep it, is refused as the update wrote it.
    status = substitutePositional(&path, 1, StringData());
    // The path now reads a.3.b, yet the message must show a.$.b: the part at posDollar is printed
    // as "$" whatever it holds.
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ(
        "The positional operator did not find the match needed from the query. "
        "Unexpanded update: a.$.b",
        status.reason());
    // Index 0 means no positional part: a leading "$" stays literal.
    FieldRef literal("$.b");
    ASSERT_TRUE(substitutePositional(&literal, 0, "3").isOK());
    EXPECT_EQ("$.b", literal.dottedField());
}

}  // namespace
}  // namespace telvo
