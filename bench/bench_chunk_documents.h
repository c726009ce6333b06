// Chunk documents as the benchmarks' loopback config servers hold them: in
// version order (their "lastmod" Timestamps), from which a diff query's
// "lastmod" $gte takes the run at or above its version.
#pragma once

#include <algorithm>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// A Timestamp's 64-bit value: seconds above, increment below.
inline unsigned long long benchTimestampOf(const BSONElement& e) {
    return (e.timestampMillis() / 1000) << 32 | e.timestampIncrement();
}

inline void sortChunksByLastmod(std::vector<BSONObj>& docs) {
    std::sort(docs.begin(), docs.end(), [](const BSONObj& x, const BSONObj& y) {
        return benchTimestampOf(x.getField("lastmod")) < benchTimestampOf(y.getField("lastmod"));
    });
}

// The documents of sorted (in the order sortChunksByLastmod gives) whose
// "lastmod" is at or above from.
inline std::vector<BSONObj> chunksFromLastmod(const std::vector<BSONObj>& sorted, const BSONElement& from) {
    const unsigned long long t = benchTimestampOf(from);
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), t, [](const BSONObj& doc, unsigned long long v) {
        return benchTimestampOf(doc.getField("lastmod")) < v;
    });
    return std::vector<BSONObj>(first, sorted.end());
}

}  // namespace telvo
