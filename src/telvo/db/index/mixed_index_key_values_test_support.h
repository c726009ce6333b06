// mixedIndexKeyValues: one-element key objects (empty field names) of values
// that sort next to and equal to each other across types, for generated tests
// of index key comparisons. Most have a compact stored form; a long string,
// NaN, a 64-bit integer beyond 2^53, a timestamp, an object and a nine-byte
// BinData do not. No arrays, so documents built of them are never multikey.
// For tests only.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"

namespace telvo::unittest {

inline std::vector<BSONObj> mixedIndexKeyValues() {
    const OID first = OID("0102030405060708090a0b0c");
    const OID second = OID("0102030405060708090a0b0d");
    const unsigned char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<BSONObj> pool;
    auto add = [&pool](BSONObjBuilder&& b) { pool.push_back(b.obj()); };
    add(std::move(BSONObjBuilder().appendMinKey("")));
    add(std::move(BSONObjBuilder().appendMaxKey("")));
    add(std::move(BSONObjBuilder().appendNull("")));
    for (const int i : {-1, 0, 1, 2})
        add(std::move(BSONObjBuilder().append("", i)));
    for (const double d : {-0.0, 1.5, 2.0, std::numeric_limits<double>::quiet_NaN()})
        add(std::move(BSONObjBuilder().append("", d)));
    for (const long long l : {2LL, 1LL << 60})
        add(std::move(BSONObjBuilder().append("", l)));
    for (const std::string& s : {std::string(), std::string("a"), std::string("ab"), std::string("b"),
                                 std::string("a\0b", 3), std::string(300, 'a')})
        add(std::move(BSONObjBuilder().append("", StringData(s.data(), s.size()))));
    add(std::move(BSONObjBuilder().append("", false)));
    add(std::move(BSONObjBuilder().append("", true)));
    for (const long long ms : {-5LL, 0LL, 5LL})
        add(std::move(BSONObjBuilder().appendDate("", Date_t(static_cast<unsigned long long>(ms)))));
    add(std::move(BSONObjBuilder().append("", first)));
    add(std::move(BSONObjBuilder().append("", second)));
    add(std::move(BSONObjBuilder().appendBinData("", 1, BinDataGeneral, bytes)));
    add(std::move(BSONObjBuilder().appendBinData("", 1, static_cast<BinDataType>(128), bytes)));
    add(std::move(BSONObjBuilder().appendBinData("", 2, BinDataGeneral, bytes)));
    add(std::move(BSONObjBuilder().appendBinData("", 9, BinDataGeneral, bytes)));
    add(std::move(BSONObjBuilder().appendTimestamp("", 7)));
    add(std::move(BSONObjBuilder().append("", BSONObjBuilder().append("x", 1).obj())));
    return pool;
}

}  // namespace telvo::unittest
