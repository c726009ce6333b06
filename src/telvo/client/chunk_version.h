// ChunkVersion: the version of a sharded collection's chunk layout, a major
// and a minor counter (the high and low halves of one unsigned 64-bit
// "combined" number) and the epoch id of the collection's incarnation (twelve
// zero bytes: no epoch). A plain value, copied freely; no operation throws.
//
// Forms exchanged with other processes:
// - text: "<major>|<minor>||<epoch as 24 hex digits>", both counters signed
//   decimal;
// - array (toBSON/parseBSON): [Timestamp(combined), ObjectId(epoch)];
// - object under a prefix (toBSON(prefix), appendTo): the Timestamp under the
//   prefix ("version" when empty), the ObjectId under the prefix + "Epoch".
// The readers (fromBSON) take more than is written: numbers, Dates and bare
// ObjectIds too. A reading that fails still gives a version (0|0, possibly
// with an epoch), with the out-flag canParse false.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/bson/bson_serializable.h"
#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;

class ChunkVersion : public BSONSerializable {
public:
    // The field name of the object form when the prefix is empty.
    static constexpr StringData kDefaultPrefix = StringData("version");

    ChunkVersion() = default;
    ChunkVersion(int major, int minor, const OID& epoch)
        : _combined((static_cast<std::uint64_t>(static_cast<std::uint32_t>(major)) << 32) |
                    static_cast<std::uint32_t>(minor)),
          _epoch(epoch) {}
    ChunkVersion(std::uint64_t combined, const OID& epoch) : _combined(combined), _epoch(epoch) {}

    // 0|0 without epoch: the version of a collection that is not sharded.
    static ChunkVersion unsharded() {
        return ChunkVersion();
    }
    // 0|0 with the epoch of four zero bytes and eight 0xFF bytes: a request
    // that carries it asks its receiver to skip the version check.
    static ChunkVersion ignored();
    static bool isIgnored(const ChunkVersion& version);

    int majorNumber() const {
        return static_cast<int>(_combined >> 32);
    }
    int minorNumber() const {
        return static_cast<int>(_combined & 0xffffffffu);
    }
    std::uint64_t combined() const {
        return _combined;
    }
    const OID& epoch() const {
        return _epoch;
    }
    // The combined number is not 0; the epoch takes no part.
    bool isSet() const {
        return _combined != 0;
    }
    // The major counter up by one and the minor back to 0.
    // Both count in unsigned 32-bit arithmetic, so that a counter at its
    // largest wraps instead of overflowing.
    void bumpMajor() {
        const std::uint32_t major = static_cast<std::uint32_t>(_combined >> 32) + 1u;
        _combined = static_cast<std::uint64_t>(major) << 32;
    }
    // The minor counter up by one; the major stays.
    void bumpMinor() {
        const std::uint32_t minor = static_cast<std::uint32_t>(_combined) + 1u;
        _combined = (_combined & 0xffffffff00000000ull) | minor;
    }
    // 0|0 under a newly generated epoch: the start of a new incarnation of
    // the collection, whose first version is then bumpMajor's 1|0.
    void renewEpoch();

    // Orderings by the combined number alone, as unsigned 64-bit numbers.
    bool operator<(const ChunkVersion& other) const {
        return _combined < other._combined;
    }
    bool operator>(const ChunkVersion& other) const {
        return _combined > other._combined;
    }

    // Either epoch is unset, or the two are equal.
    bool epochCompatible(const OID& otherEpoch) const;
    bool epochCompatible(const ChunkVersion& other) const {
        return epochCompatible(other._epoch);
    }
    // Compatible epochs and the same major number; minors do not matter.
    bool writeCompatible(const ChunkVersion& other) const {
        return epochCompatible(other) && majorNumber() == other.majorNumber();
    }
    // The same epoch and a smaller (major, minor), both compared unsigned.
    bool isOlderThan(const ChunkVersion& other) const {
        return _epoch == other._epoch && _combined < other._combined;
    }
    // Compatible epochs and the same combined number.
    bool sameVersion(const ChunkVersion& other) const {
        return epochCompatible(other) && _combined == other._combined;
    }

    // Reading a: one element. Numbers give the combined number (a double
    // truncated toward zero), Timestamps and Dates their raw 64 bits, an
    // ObjectId the epoch of 0|0, an array reading b; any other type or a
    // missing element 0|0 with canParse false. The prefix is not used.
    static ChunkVersion fromBSON(const BSONElement& element, StringData prefix, bool* canParse);
    // Reading b: the first element by reading a (its failure is the
    // answer), then the epoch from a second element that is an ObjectId.
    // An empty array fails.
    static ChunkVersion fromBSON(const BSONObj& array, bool* canParse);
    // Reading c: the field named prefix (an empty prefix picks "version" when
    // present, else "lastmod") by reading a, then the epoch from the field
    // named prefix + "Epoch" when it is an ObjectId, which also makes the
    // reading succeed.
    static ChunkVersion fromBSON(const BSONObj& document, StringData prefix, bool* canParse);
    static ChunkVersion fromBSON(const BSONObj& document, StringData prefix = StringData());

    // The object form under prefix; an empty prefix means "version".
    BSONObj toBSON(StringData prefix) const;
    void appendTo(BSONObjBuilder& builder, StringData prefix) const;
    void appendEpochTo(BSONObjBuilder& builder, StringData prefix) const;

    // BSONSerializable. isValid is always true. parseBSON reads the array
    // form; when that fails it answers false with "Could not parse version
    // structure" in *errMsg (which must be given) and leaves the version as
    // it was. clear gives 0|0 without epoch.
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;

private:
    // Any of the epoch's twelve bytes is not zero.
    bool hasEpoch() const {
        return _epoch != OID();
    }

    std::uint64_t _combined = 0;
    OID _epoch;
};

}  // namespace telvo
