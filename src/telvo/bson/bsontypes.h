// The BSON type codes, the canonical order that ranks values of different
// types, the binary subtypes, the document size limits and the JSON formats.
// Constants only: safe from any thread.
#pragma once

namespace telvo {

// The type byte of an element, read as a signed byte: MinKey is 0xFF.
enum BSONType : int {
    MinKey = -1,
    EOO = 0,
    NumberDouble = 1,
    String = 2,
    Object = 3,
    Array = 4,
    BinData = 5,
    Undefined = 6,
    ObjectId = 7,
    Bool = 8,
    Date = 9,
    Null = 10,
    RegEx = 11,
    DBRef = 12,
    Code = 13,
    Symbol = 14,
    CodeWScope = 15,
    NumberInt = 16,
    Timestamp = 17,
    NumberLong = 18,
    MaxKey = 127,
};

// The printable name of a type byte ("NumberDouble", "MinKey", ...; "Invalid"
// for a byte that is no type). MinKey may be given as -1 or as 0xFF.
const char* typeName(int type);

// Subtypes of BinData values that the document layer treats specially.
// ByteArrayDeprecated, the old binary form, carries an inner int32 length
// word in front of its bytes.
enum BinDataType : int {
    BinDataGeneral = 0,
    ByteArrayDeprecated = 2,
};

// The largest size word a document view accepts: 16 MB plus 16 KB of room
// for the server's own fields around a user document.
constexpr int BSONObjMaxInternalSize = 16 * 1024 * 1024 + 16 * 1024;

// The largest user document.
constexpr int BSONObjMaxUserSize = 16 * 1024 * 1024;

// The size of the empty document: the size word and the end marker.
constexpr int kEmptyBSONObjSize = 5;

namespace bson_detail {

// Marks the type bytes outside the type table.
constexpr signed char kNoCanonicalOrder = -128;

struct CanonicalOrderTable {
    signed char orders[256];
};

constexpr CanonicalOrderTable makeCanonicalOrderTable() {
    CanonicalOrderTable table{};
    for (signed char& order : table.orders)
        order = kNoCanonicalOrder;
    auto set = [&table](int type, int order) { table.orders[static_cast<unsigned char>(type)] = order; };
    set(MinKey, -1);
    set(EOO, 0);
    set(Undefined, 0);
    set(Null, 5);
    set(NumberDouble, 10);
    set(NumberInt, 10);
    set(NumberLong, 10);
    set(String, 15);
    set(Symbol, 15);
    set(Object, 20);
    set(Array, 25);
    set(BinData, 30);
    set(ObjectId, 35);
    set(Bool, 40);
    set(Date, 45);
    set(Timestamp, 45);
    set(RegEx, 50);
    set(DBRef, 55);
    set(Code, 60);
    set(CodeWScope, 65);
    set(MaxKey, 127);
    return table;
}

inline constexpr CanonicalOrderTable kCanonicalOrders = makeCanonicalOrderTable();

// Fails verify "0".
[[noreturn]] void badCanonicalType();

}  // namespace bson_detail

// The rank that orders values of different types. All number types share
// one rank, as do String and Symbol, Date and Timestamp, EOO and Undefined.
// A type byte outside the type table fails verify.
inline int canonicalTypeOrder(int type) {
    if (type < -128 || type > 127) [[unlikely]]
        bson_detail::badCanonicalType();
    const int order = bson_detail::kCanonicalOrders.orders[static_cast<unsigned char>(type)];
    if (order == bson_detail::kNoCanonicalOrder) [[unlikely]]
        bson_detail::badCanonicalType();
    return order;
}

// The formats of the JSON rendering of documents.
enum JsonFormat : int {
    // Every special value as a one-key wrapper document ("$oid", "$date", ...).
    Extended = 0,
    // Constructor calls: ObjectId( ), Date( ), NumberLong( ), /regex/flags, ...
    ShellConstructors = 1,
    // Shell syntax for dates, regexes, undefined and NumberInt; wrappers for
    // ids, references, time stamps and 64-bit integers.
    ShellMixed = 2,
};

}  // namespace telvo
