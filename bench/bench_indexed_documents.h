// The documents of the replica-set data benchmarks: {_id: i, k: i * 7919
// mod kModulus, x: an 80-byte text naming i}, which the benchmarks index on
// _id and on k; k spreads the inserts into its index over the whole tree,
// as values unrelated to the insertion order do.
#pragma once

#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

inline BSONObj indexedDocument(int i, int kModulus) {
    std::string text = "document " + std::to_string(i) + " ";
    text.resize(80, 'x');
    const int k = static_cast<int>((i * 7919LL) % kModulus);
    return BSONObjBuilder().append("_id", i).append("k", k).append("x", text).obj();
}

}  // namespace telvo
