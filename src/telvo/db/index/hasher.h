// BSONElementHasher: the seeded 64-bit hash of one BSON element that hashed
// indexes and hashed shard keys store. The value is defined over the
// element's canonical type class and its value bytes (not its own field
// name): every byte fed to the MD5 digest is fixed, because stored keys and
// the chunk ranges of sharded collections depend on it. Numbers of the three
// number types hash by their value truncated to a 64-bit integer, so 3,
// NumberLong(3) and 3.7 hash alike.
//
// Pure functions; any number of threads may hash at once.
#pragma once

#include <cstdint>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"

namespace telvo {

struct MD5State;

class BSONElementHasher {
public:
    // The seed is 0 unless the index spec gives another.
    static std::int64_t hash64(const BSONElement& e, std::int32_t seed);

private:
    // Feeds the element's type class, its name when includeFieldName, and
    // its value; a container (an Object, an Array or the scope of a
    // CodeWScope) is left on open for its members to be fed next, each with
    // its name.
    static void feedElement(MD5State* md5, const BSONElement& e, bool includeFieldName,
                            std::vector<BSONObjIterator>* open);
};

}  // namespace telvo
