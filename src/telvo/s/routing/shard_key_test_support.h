// Generated documents, keys and split points of mixed value types for the
// tests that hold routing's views and route tables against the plain
// BSONObj::woCompare. Values are drawn from a list of elements (see
// bson_test::valuesOfEveryKind), which must stay alive during each call
// that draws from it; every document a call returns owns its bytes and
// outlives the list. Test code only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo::sharding_test {

inline const BSONElement& drawValue(const std::vector<BSONElement>& values, std::mt19937& random) {
    return values[random() % values.size()];
}

// Appends value at path, a field name or two joined by one dot.
inline void appendAtPath(BSONObjBuilder& builder, const std::string& path, const BSONElement& value) {
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos) {
        builder.appendAs(value, path);
        return;
    }
    BSONObjBuilder inner;
    inner.appendAs(value, path.substr(dot + 1));
    builder.append(path.substr(0, dot), inner.obj());
}

// A document holding a drawn value at each of the pattern's paths but, one
// time in missingOneIn, none there; among fields of no key, before and
// after them.
inline BSONObj randomDocument(const ShardKeyPattern& pattern, const std::vector<BSONElement>& values,
                              std::mt19937& random, unsigned missingOneIn = 5) {
    BSONObjBuilder doc;
    doc.append("_id", static_cast<int>(random() % 1000));
    for (const StringData name : pattern.keyFieldNames()) {
        if (random() % missingOneIn != 0)
            appendAtPath(doc, name.toString(), drawValue(values, random));
    }
    doc.append("x", "no part of the key");
    return doc.obj();
}

// A document of up to maxFields drawn values, each under a name drawn from
// names: a key or a bound that need not follow any pattern.
inline BSONObj randomKeyDocument(const std::vector<std::string>& names, const std::vector<BSONElement>& values,
                                 std::mt19937& random, unsigned maxFields) {
    BSONObjBuilder doc;
    const unsigned fields = random() % (maxFields + 1);
    for (unsigned i = 0; i < fields; ++i)
        doc.appendAs(drawValue(values, random), names[random() % names.size()]);
    return doc.obj();
}

// Up to count keys holding a drawn value under each of the pattern's names,
// strictly between its bounds, in ascending order, no two equal: where a
// collection's chunks could be cut.
inline std::vector<BSONObj> randomSplitPoints(const ShardKeyPattern& pattern, const std::vector<BSONElement>& values,
                                              std::mt19937& random, int count) {
    std::vector<BSONObj> points;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder key;
        for (const StringData name : pattern.keyFieldNames())
            key.appendAs(drawValue(values, random), name);
        BSONObj point = key.obj();
        if (pattern.minBound().woCompare(point) < 0 && point.woCompare(pattern.maxBound()) < 0)
            points.push_back(std::move(point));
    }
    const auto less = [](const BSONObj& x, const BSONObj& y) { return x.woCompare(y) < 0; };
    std::sort(points.begin(), points.end(), less);
    points.erase(std::unique(points.begin(), points.end(),
                             [](const BSONObj& x, const BSONObj& y) { return x.woCompare(y) == 0; }),
                 points.end());
    return points;
}

}  // namespace telvo::sharding_test
