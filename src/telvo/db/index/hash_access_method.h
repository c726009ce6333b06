// HashAccessMethod: the hashed index ("hashed"): one field, stored as the
// seeded 64-bit hash of its value (BSONElementHasher::hash64). A document
// has one key, { "": NumberLong(hash) }. Documents without the field share
// the key of null, or have none in a sparse index. Numbers that truncate to
// one integer (5, 5.0, 5.9, NumberLong(5)) share a key.
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry; the seed, the hash version and the hashed field are fixed at
// construction. Used under the locks the caller holds.
#pragma once

#include <string>

#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class BSONElement;

class HashAccessMethod : public BtreeBasedAccessMethod {
public:
    // The index's "seed" and "hashVersion" are read as 32-bit integers (0
    // when absent or not numbers); the hash version is checked when a key is
    // made. User error 16763 for a key pattern of more than one field, 16764
    // for a unique index; error 16765 when the key pattern's field does not
    // hold the string "hashed".
    explicit HashAccessMethod(IndexCatalogEntry* btreeState);
    ~HashAccessMethod() override;

    // User error 16766 when the hashed field's path ends at or passes through
    // an array; error 16767 when the hash version is not 0 and a key is made.
    void getKeys(const BSONObj& obj, KeySet* keys) override;

    // The keys of obj in a hashed index on hashedField (a dotted path) with
    // that seed, hash version and sparseness, as getKeys makes them.
    static void getKeysImpl(const BSONObj& obj,
                            const std::string& hashedField,
                            int seed,
                            int hashVersion,
                            bool isSparse,
                            KeySet* keys);

    // The hash stored for the element under that seed and hash version.
    // Error 16767 "Only HashVersion 0 has been defined" for any version
    // but 0.
    static long long makeSingleHash(const BSONElement& e, int seed, int hashVersion);

private:
    std::string _hashedField;
    int _seed = 0;
    int _hashVersion = 0;
};

}  // namespace telvo
