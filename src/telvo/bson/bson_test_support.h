// Small helpers shared by the BSON tests: raw document bytes written by hand
// (for the corrupt and edge-case layouts no builder makes, and documents
// nested deeper than a builder could make quickly) and the code and message
// of the assertion a call raises. Test code only.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::bson_test {

// The bytes of a value in memory order, little-endian.
template <class T>
std::string le(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A document around the given element bytes, its size word computed.
inline std::string rawDocument(const std::string& elements) {
    return le(static_cast<std::int32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}

// One element: type byte, name and its zero byte, value bytes.
inline std::string rawElement(char type, const std::string& name, const std::string& value) {
    return std::string(1, type) + name + std::string(1, '\0') + value;
}

// The element bytes of a document: what lies between its size word and its
// end marker.
inline std::string elementBytes(const BSONObj& doc) {
    return std::string(doc.bytes() + 4, static_cast<std::size_t>(doc.objsize()) - 5);
}

// A document nested depth levels deep, each level holding the next one as
// its last field, named name, of type containerType (Object or Array), after
// the element bytes leading (none by default); the innermost document holds
// the element bytes innermostElements. Written directly rather than level
// by level, so that deep documents cost linear time.
inline std::string nestedDocument(int depth, char containerType, const std::string& name,
                                  const std::string& innermostElements = "", const std::string& leading = "") {
    const std::size_t levelBytes = leading.size() + name.size() + 7;
    const std::size_t innermostSize = innermostElements.size() + 5;
    std::string doc;
    doc.reserve(static_cast<std::size_t>(depth) * levelBytes + innermostSize);
    for (int level = depth; level > 0; --level) {
        doc += le(static_cast<std::int32_t>(innermostSize + levelBytes * static_cast<std::size_t>(level)));
        doc += leading;
        doc += containerType;
        doc += name;
        doc += '\0';
    }
    doc += rawDocument(innermostElements);
    doc.append(static_cast<std::size_t>(depth), '\0');
    return doc;
}

// A document nested depth levels deep, each level holding only the next one
// as the Object field "a"; the innermost is empty.
inline std::string deeplyNested(int depth) {
    return nestedDocument(depth, '\x03', "a");
}

// A document {name: [[ ... [<innermostElements>] ... ]]} whose one field
// holds depth arrays, each but the outermost the only member of the one
// around it.
inline BSONObj withNestedArrays(const std::string& name, int depth, const std::string& innermostElements) {
    const std::string levels = nestedDocument(depth, '\x04', "0", innermostElements);
    BSONObjBuilder holder;
    holder.appendArray(name, BSONObj(levels.data()).firstElement().embeddedObject());
    return holder.obj();
}

// A document {name: [{name: [ ... [{<innermostElements>}] ... ]}]}: depth
// arrays under name, each holding one document, which holds the next; the
// innermost document holds the given element bytes. Written directly, so
// that deep documents cost linear time.
inline BSONObj withNestedArraysOfDocuments(const std::string& name, int depth,
                                           const std::string& innermostElements) {
    const std::size_t levels = 2 * static_cast<std::size_t>(depth);
    // Around the innermost document, a document holding an array under name
    // and an array holding a document under "0", in turn.
    std::vector<std::int32_t> sizes(levels + 1, static_cast<std::int32_t>(innermostElements.size() + 5));
    for (std::size_t level = levels; level-- > 0;)
        sizes[level] = sizes[level + 1] + static_cast<std::int32_t>(level % 2 == 0 ? name.size() + 7 : 8);
    std::string doc;
    for (std::size_t level = 0; level < levels; ++level)
        doc += le(sizes[level]) + (level % 2 == 0 ? '\x04' + name : std::string("\x03" "0", 2)) + '\0';
    doc += rawDocument(innermostElements);
    doc.append(levels, '\0');
    return BSONObj(doc.data()).getOwned();
}

// A dotted path of parts copies of part: "a.a.a" for ("a", 3).
inline std::string repeatedPath(const std::string& part, int parts) {
    std::string path = part;
    for (int i = 1; i < parts; ++i)
        path += "." + part;
    return path;
}

// An owned copy of the innermost document of a chain of documents each
// holding the next as its first field, and the number of levels walked down
// to it.
inline BSONObj innermostDocument(const BSONObj& doc, int* levels = nullptr) {
    BSONObj level = doc;
    int walked = 0;
    for (; level.firstElement().isABSONObj(); ++walked)
        level = level.firstElement().embeddedObject();
    if (levels)
        *levels = walked;
    return level.getOwned();
}

// A document holding values of every kind the canonical order ranks, each
// kind with neighbouring and equal values: numbers of the three types at
// equal and near values and at their edges (NaN, infinities, the zeros,
// the extreme 32-bit integers), strings with an embedded zero byte and a
// high byte, and the nested and less common kinds. With wideIntegers also
// 64-bit integers beyond 2^53, which compare with doubles by their rounded
// value and so make the order across number types intransitive: keep them
// out of anything that must be sorted.
inline BSONObj valuesOfEveryKind(bool wideIntegers) {
    const double inf = std::numeric_limits<double>::infinity();
    BSONObjBuilder b;
    b.appendMinKey("v");
    b.appendMaxKey("v");
    b.appendNull("v");
    b.appendUndefined("v");
    for (const int i : {INT_MIN, -1, 0, 1, 2, INT_MAX})
        b.append("v", i);
    for (const long long l : {-1LL, 0LL, 2LL, 3LL, 1LL << 40, INT_MAX + 1LL, 1LL << 53})
        b.append("v", l);
    if (wideIntegers) {
        for (const long long l : {(1LL << 53) + 1, LLONG_MIN, LLONG_MAX})
            b.append("v", l);
    }
    for (const double d : {-inf, -1.5, -0.0, 0.0, 0.5, 1.0, 2.0, 2.5, 2147483648.0, 9007199254740992.0, 1e300, inf,
                           std::numeric_limits<double>::quiet_NaN()})
        b.append("v", d);
    for (const StringData s : {StringData(""), StringData("a"), StringData("a\0b", 3), StringData("ab"),
                               StringData("b"), StringData("\xff")})
        b.append("v", s);
    b.appendSymbolString("v", "a");
    b.appendSymbolString("v", "ab");
    b.append("v", BSONObj());
    b.append("v", BSONObjBuilder().append("x", 1).obj());
    b.append("v", BSONObjBuilder().append("x", 2.0).obj());
    b.append("v", BSONObjBuilder().append("y", 1).obj());
    b.appendArray("v", BSONObj());
    b.appendArray("v", BSONObjBuilder().append("0", 1).obj());
    b.appendArray("v", BSONObjBuilder().append("0", 1).append("1", 2).obj());
    b.appendBinData("v", 2, BinDataGeneral, "ab");
    b.appendBinData("v", 3, BinDataGeneral, "abc");
    b.appendBinData("v", 2, static_cast<BinDataType>(1), "ab");
    const OID low("000000000000000000000001");
    const OID high("ff0000000000000000000000");
    b.append("v", low);
    b.append("v", high);
    b.appendBool("v", false);
    b.appendBool("v", true);
    b.appendDate("v", Date_t(static_cast<unsigned long long>(-1LL)));
    b.appendDate("v", Date_t(0));
    b.appendDate("v", Date_t(1ULL << 40));
    b.appendTimestamp("v", 0);
    b.appendTimestamp("v", 5ULL << 32);
    b.appendRegex("v", "a", "i");
    b.appendRegex("v", "a");
    b.appendRegex("v", "b");
    b.appendDBRef("v", "db.c", low);
    b.appendDBRef("v", "db.c", high);
    b.appendCode("v", "f");
    b.appendCode("v", "g");
    b.appendCodeWScope("v", "f", BSONObjBuilder().append("s", 1).obj());
    b.appendCodeWScope("v", "f", BSONObjBuilder().append("s", 2).obj());
    return b.obj();
}

// The elements of a document, in order; the document must outlive them.
inline std::vector<BSONElement> elementsOf(const BSONObj& doc) {
    std::vector<BSONElement> elements;
    for (BSONObjIterator it(doc); it.hasMore();)
        elements.push_back(it.next());
    return elements;
}

// The code of the DBException the call raises, 0 when it raises none (or a
// verify failure, whose code is 0 too; see messageOf).
inline int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DBException& e) {
        return e.getCode();
    }
    return 0;
}

// The message of the DBException the call raises, empty when none.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DBException& e) {
        return e.what();
    }
    return "";
}

}  // namespace telvo::bson_test
