/*
 * Encodes the key once and keeps the encoding together with the pattern's Ordering, so either both
 * members are set or, after an early return, neither is.
 */
#include "telvo/db/index/prepared_index_key.h"

#include "telvo/db/structure/btree/key.h"

namespace telvo {

PreparedIndexKey::PreparedIndexKey(const BSONObj& key, const BSONObj& keyPattern) {
    if (keyPattern.nFields() > Ordering::kMaxFields)
        return;
    auto encoded = std::make_unique<OwnedKeyV1>(key);
    if (!encoded->isCompactFormat())
        return;
    _compact = std::move(encoded);
    _ordering = Ordering::fromKeyPattern(keyPattern);
}

// Defined here because the header only forward-declares OwnedKeyV1, and unique_ptr needs the
// complete type to delete it.
PreparedIndexKey::~PreparedIndexKey() = default;

const KeyV1* PreparedIndexKey::compactForm() const {
    return _compact.get();
}

}  // namespace telvo
