// PreparedIndexKey: a key object (the end key of a range) made ready to be
// compared with many entries of B-tree indexes of one key pattern. Besides
// the key it holds the pattern's Ordering and, when the key has one, its
// compact version-1 stored form, encoded once, so that an entry stored in
// compact form compares with it in place (BtreeIndexCursor::compareKeyInPlace)
// without decoding the entry into a BSON object. The answer is the sign that
// BSONObj::woCompare of the entry's key with the key under the pattern, field
// names ignored, gives.
//
// Owns its bytes; a plain value used by one thread.
#pragma once

#include <memory>
#include <optional>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/ordering.h"

namespace telvo {

class KeyV1;
class OwnedKeyV1;

class PreparedIndexKey {
public:
    PreparedIndexKey(const BSONObj& key, const BSONObj& keyPattern);
    ~PreparedIndexKey();

    PreparedIndexKey(const PreparedIndexKey&) = delete;
    PreparedIndexKey& operator=(const PreparedIndexKey&) = delete;

    // Null when the key has no compact form (an empty key, a value with no
    // compact encoding) or the pattern has more fields than an Ordering holds:
    // then only the BSON comparison answers.
    const KeyV1* compactForm() const;

    // Meaningful only when compactForm is not null.
    const Ordering& ordering() const {
        return *_ordering;
    }

private:
    std::unique_ptr<OwnedKeyV1> _compact;
    std::optional<Ordering> _ordering;
};

}  // namespace telvo
