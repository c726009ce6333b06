#include "telvo/db/index/hasher.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/md5.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

namespace {

// Integers enter the digest little-endian whatever the host's byte order.
template <class T>
void appendLittleEndian(MD5State* md5, T value) {
    using Unsigned = std::make_unsigned_t<T>;
    const Unsigned bits = static_cast<Unsigned>(value);
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5Append(md5, bytes, static_cast<int>(sizeof(T)));
}

// The 64-bit integer a double hashes as. The ends of the range are those of
// the x86-64 truncating conversion, which stored hashes were made with:
// exactly 2^63 converts to -2^63, like every value that conversion cannot
// hold.
std::int64_t hashableDouble(double d) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(d))
        return 0;
    if (d > kTwoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (d < -kTwoTo63 || d == kTwoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t BSONElementHasher::hash64(const BSONElement& e, std::int32_t seed) {
    MD5State md5;
    md5Init(&md5);
    appendLittleEndian(&md5, seed);
    // The members of containers follow the container in stored order, and
    // nothing follows them: the walk keeps the open containers on a stack of
    // its own, so a value hashes at any nesting depth.
    std::vector<BSONObjIterator> open;
    feedElement(&md5, e, false, &open);
    while (!open.empty()) {
        if (!open.back().hasMore()) {
            open.pop_back();
            continue;
        }
        const BSONElement member = open.back().next();
        feedElement(&md5, member, true, &open);
    }
    md5digest digest;
    md5Finish(&md5, digest);
    std::uint64_t first8 = 0;
    for (int i = 7; i >= 0; --i)
        first8 = (first8 << 8) | digest[i];
    return static_cast<std::int64_t>(first8);
}

void BSONElementHasher::feedElement(MD5State* md5, const BSONElement& e, bool includeFieldName,
                                    std::vector<BSONObjIterator>* open) {
    appendLittleEndian(md5, static_cast<std::int32_t>(e.typeOrder()));
    if (includeFieldName)
        md5Append(md5, e.fieldName(), e.fieldNameBytes());

    switch (e.type()) {
        case Object:
        case Array:
            open->emplace_back(e.embeddedObject());
            break;
        case CodeWScope:
            md5Append(md5, e.codeWScopeCode(), e.codeWScopeCodeLen());
            open->emplace_back(e.codeWScopeObject());
            break;
        case NumberDouble:
            appendLittleEndian(md5, hashableDouble(e.numberDouble()));
            break;
        case NumberInt:
            appendLittleEndian(md5, static_cast<std::int64_t>(e.numberInt()));
            break;
        case NumberLong:
            appendLittleEndian(md5, static_cast<std::int64_t>(e.numberLong()));
            break;
        default:
            md5Append(md5, e.value(), e.valueBytes());
            break;
    }
}

namespace {

class HasherUnitTest : public StartupTest {
public:
    void run() override {
        BSONObjBuilder b;
        b.append("check", 42);
        const BSONObj o = b.obj();
        verify(BSONElementHasher::hash64( o.firstElement(), 0 ) == -944302157085130861LL);
    }
};

HasherUnitTest hasherUnitTest;

}  // namespace

}  // namespace telvo
