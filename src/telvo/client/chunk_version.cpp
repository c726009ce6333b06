/*
 * Converts chunk versions between the 64-bit combined number with its epoch and their BSON forms.
 * The readers build on one another: the document reader picks a field and hands it to the element
 * reader, which passes arrays to the array reader, which in turn gives its innermost first element
 * back to the element reader. Each reports success through canParse, and parseBSON replaces the
 * current version just when that is true. The writers put the counters in a Timestamp and the
 * epoch in an ObjectId beside it.
 */
#include "telvo/client/chunk_version.h"

#include <cstring>
#include <optional>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

namespace {

constexpr StringData kEpochSuffix = StringData("Epoch");

std::string epochFieldName(StringData prefix) {
    return prefix.toString() + kEpochSuffix.toString();
}

StringData prefixOrDefault(StringData prefix) {
    return prefix.empty() ? ChunkVersion::kDefaultPrefix : prefix;
}

// Takes the eight value bytes as they are, so the element must be of an 8-byte type. In a BSON
// Timestamp the increment is the low half and the seconds the high half: Timestamp(2, 5) becomes
// 2|5.
std::uint64_t rawValue(const BSONElement& element) {
    return BSONElement::readLittleEndian<std::uint64_t>(element.value());
}

}  // namespace

ChunkVersion ChunkVersion::ignored() {
    unsigned char epoch[OID::kOIDSize];
    std::memset(epoch, 0, 4);
    std::memset(epoch + 4, 0xFF, OID::kOIDSize - 4);
    return ChunkVersion(0, 0, OID::from(epoch));
}

bool ChunkVersion::isIgnored(const ChunkVersion& version) {
    const ChunkVersion ignoredVersion = ignored();
    // Both parts are needed: an unsharded version is 0|0 as well, and differs in the epoch alone.
    return version._combined == 0 && version._epoch == ignoredVersion._epoch;
}

void ChunkVersion::renewEpoch() {
    // Starting again from 0 puts the renewed version below earlier nonzero ones for operator<,
    // which ignores epochs; isOlderThan answers false between different epochs.
    _combined = 0;
    _epoch.init();
}

bool ChunkVersion::epochCompatible(const OID& otherEpoch) const {
    // A missing epoch on either side matches anything, so compatibility does not carry over: two
    // different epochs can both be compatible with an unset one.
    return !hasEpoch() || otherEpoch == OID() || _epoch == otherEpoch;
}

ChunkVersion ChunkVersion::fromBSON(const BSONElement& element, StringData /*prefix*/, bool* canParse) {
    *canParse = true;
    switch (element.type()) {
        case NumberDouble:
        case NumberInt:
        case NumberLong:
            // The number fills both counters: 4294967298 (2^32 + 2) gives 1|2, and -1 sets every
            // bit and gives -1|-1.
            return ChunkVersion(static_cast<std::uint64_t>(element.numberLong()), OID());
        case Timestamp:
        case Date:
            return ChunkVersion(rawValue(element), OID());
        case Array:
            // The array reader calls back with a non-array element, so this pair of functions
            // never nests deeper for deeper input.
            return fromBSON(element.embeddedObject(), canParse);
        case ObjectId:
            return ChunkVersion(0, 0, element.oid());
        default:
            *canParse = false;
            return ChunkVersion();
    }
}

ChunkVersion ChunkVersion::fromBSON(const BSONObj& array, bool* canParse) {
    // An array whose first element is an array reads that one, and so on
    // down. The walk is a loop, so that nesting from outside input costs no
    // call stack: the outermost level's epoch (its second element, when an
    // ObjectId) wins, and a failure at any level is the answer.
    *canParse = false;
    // Filled at the first level whose second element is an ObjectId and then kept. For
    // [[Timestamp(1, 0), A], B] it takes B, skips A further down, and the result is 1|0 with epoch
    // B.
    std::optional<OID> outerEpoch;
    BSONObj level = array;
    while (true) {
        BSONObjIterator it(level);
        // An empty array at any depth fails the whole reading, and an outer epoch already found is
        // dropped: [[], B] gives 0|0 without epoch.
        if (!it.hasMore())
            return ChunkVersion();
        const BSONElement first = it.next();
        if (!outerEpoch && it.hasMore()) {
            const BSONElement second = it.next();
            if (second.type() == ObjectId)
                outerEpoch = second.oid();
        }
        if (first.type() != Array) {
            bool firstParsed = false;
            ChunkVersion version = fromBSON(first, StringData(), &firstParsed);
            if (!firstParsed)
                return version;
            *canParse = true;
            // Replaces even an epoch that came from the first element: [A, B] with two ObjectIds
            // gives 0|0 with epoch B.
            if (outerEpoch)
                version._epoch = *outerEpoch;
            return version;
        }
        level = first.embeddedObject();
    }
}

ChunkVersion ChunkVersion::fromBSON(const BSONObj& document, StringData prefix, bool* canParse) {
    *canParse = true;
    std::string field = prefix.toString();
    // The fallback names serve an empty prefix alone; a given prefix that is not in the document
    // is not replaced. "version" wins when both names exist, even if its value cannot be read.
    if (field.empty()) {
        if (document.hasFieldNamed(kDefaultPrefix))
            field = kDefaultPrefix.toString();
        else if (document.hasFieldNamed("lastmod"))
            field = "lastmod";
    }
    // A missing field is the EOO element, which reading a refuses.
    ChunkVersion version = fromBSON(document.getField(field), prefix, canParse);
    // The epoch's name follows the field chosen above, so "lastmod" is paired with "lastmodEpoch".
    const BSONElement epoch = document.getField(epochFieldName(field));
    if (epoch.type() == ObjectId) {
        // This can turn a failed reading into a success: {version: 'x', versionEpoch: A} gives 0|0
        // with epoch A.
        version._epoch = epoch.oid();
        *canParse = true;
    }
    return version;
}

ChunkVersion ChunkVersion::fromBSON(const BSONObj& document, StringData prefix) {
    bool canParse;
    // The flag is dropped, so a caller of this form cannot tell a failed reading from a stored
    // 0|0.
    return fromBSON(document, prefix, &canParse);
}

BSONObj ChunkVersion::toBSON(StringData prefix) const {
    BSONObjBuilder builder;
    appendTo(builder, prefix);
    return builder.obj();
}

void ChunkVersion::appendTo(BSONObjBuilder& builder, StringData prefix) const {
    builder.appendTimestamp(prefixOrDefault(prefix), _combined);
    // Passes the prefix on unchanged, because appendEpochTo applies the default itself before
    // adding the suffix; an empty prefix thus gives "version" and "versionEpoch".
    appendEpochTo(builder, prefix);
}

void ChunkVersion::appendEpochTo(BSONObjBuilder& builder, StringData prefix) const {
    builder.append(epochFieldName(prefixOrDefault(prefix)), _epoch);
}

bool ChunkVersion::isValid(std::string* /*errMsg*/) const {
    return true;
}

BSONObj ChunkVersion::toBSON() const {
    BSONArrayBuilder builder;
    // The order matters to the array reader, which takes the counters from the first element and
    // the epoch from the second.
    builder.appendTimestamp(_combined);
    builder.append(_epoch);
    return builder.arr();
}

bool ChunkVersion::parseBSON(const BSONObj& source, std::string* errMsg) {
    bool canParse;
    // Read into a separate value first, so that a failure leaves the current version untouched.
    const ChunkVersion parsed = fromBSON(source, &canParse);
    if (!canParse) {
        *errMsg = "Could not parse version structure";
        return false;
    }
    *this = parsed;
    return true;
}

void ChunkVersion::clear() {
    *this = ChunkVersion();
}

std::string ChunkVersion::toString() const {
    return std::to_string(majorNumber()) + '|' + std::to_string(minorNumber()) + "||" + _epoch.toString();
}

}  // namespace telvo
