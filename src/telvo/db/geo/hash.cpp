/*
 * Turns a pair of coordinates into a cell of a nested square grid and back. GeoHash keeps the cell
 * as a 64-bit number in which x and y bits alternate from the top, plus the number of levels in
 * use; bits below those levels stay zero, which comparison and decoding rely on. GeoHashConverter
 * scales a coordinate from its interval to 32 bits, lets GeoHash interleave the two, and reverses
 * the steps to find the cell's lower corner. Parameters come from parseParameters, and the
 * converter's constructor derives its error margin from them before a point can be hashed.
 */
#include "telvo/db/geo/hash.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numbers>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"

namespace telvo {

namespace {

constexpr double kHashRadiansPerDegree = std::numbers::pi / 180.0;
constexpr double kHashScaleSize = 4294967296.0;  // 2^32, the hash scale of one coordinate
constexpr std::size_t kStoredHashBytes = 8;

// Position 0 is the top bit, so positions run in the same order as the characters of the text
// form: 0 is the first x bit, 1 the first y bit. pos must be below 64, as the subtraction would
// otherwise wrap and make the shift undefined.
constexpr unsigned long long bitAt(unsigned pos) {
    return 1ULL << (63 - pos);
}

// The masks of the x and y bits of levels 0 to b - 1, for b = 0 to 32, and the
// table that gathers the four bits of one dimension inside a byte (bits 0, 2,
// 4 and 6) into a nibble. Built at compile time, so geohashes made by other
// static initializers already see them.
struct GeoHashTables {
    std::array<unsigned long long, 33> xMask{};
    std::array<unsigned long long, 33> yMask{};
    std::array<int, 256> spread{};
};

constexpr GeoHashTables makeGeoHashTables() {
    GeoHashTables tables;
    // Fills only the 16 entries whose index has no odd bits set; lookups must mask with 0x55
    // first. For v = 5 (binary 0101) the index is binary 00010001, so spread[17] is 5.
    for (unsigned v = 0; v < 16; v++) {
        unsigned s = 0;
        for (unsigned j = 0; j < 4; j++) {
            if (v & (1u << j))
                s |= 1u << (2 * j);
        }
        tables.spread[s] = static_cast<int>(v);
    }
    unsigned long long xRunning = 0;
    unsigned long long yRunning = 0;
    for (unsigned pos = 0; pos < 64; pos++) {
        if (pos % 2 == 0) {
            // Stored before the new bit is added, so entry b covers the levels below b and entry 0
            // is empty.
            tables.xMask[pos / 2] = xRunning;
            xRunning |= bitAt(pos);
        } else {
            tables.yMask[(pos - 1) / 2] = yRunning;
            yRunning |= bitAt(pos);
        }
    }
    // The loop stores entries up to 31 only; the full masks exist once the last bits have been
    // added.
    tables.xMask[32] = xRunning;
    tables.yMask[32] = yRunning;
    return tables;
}

constexpr GeoHashTables kTables = makeGeoHashTables();

// Shifts and masks work on the unsigned form, because shifting a negative value right would copy
// the sign bit downwards.
unsigned long long asBits(long long hash) {
    return static_cast<unsigned long long>(hash);
}

// The text of a two-element array of the values, as the interval errors show
// it: { 0: x, 1: y }.
std::string pairText(double x, double y) {
    BSONArrayBuilder pair;
    pair.append(x).append(y);
    return pair.arr().toString();
}

}  // namespace

// Takes the top bits of x and y, one pair per level, and ignores the lower ones. With x =
// 0x80000000, y = 0 and one level, the result is the text "10".
GeoHash::GeoHash(unsigned x, unsigned y, unsigned bits) {
    verify(bits <= 32);
    _bits = bits;
    unsigned long long hash = 0;
    for (unsigned level = 0; level < bits; level++) {
        const unsigned mask = 1u << (31 - level);
        if (x & mask)
            hash |= bitAt(2 * level);
        if (y & mask)
            hash |= bitAt(2 * level + 1);
    }
    _hash = static_cast<long long>(hash);
}

GeoHash::GeoHash(long long hash, unsigned bits) : _hash(hash), _bits(bits) {
    verify(bits <= 32);
    // The caller may pass a full 64-bit value; whatever lies below the chosen level is dropped,
    // which commonPrefix and parent use to shorten a hash.
    clearTrailingBits();
}

GeoHash::GeoHash(const std::string& hash) {
    initFromString(hash.c_str());
}

GeoHash::GeoHash(const char* hash) {
    initFromString(hash);
}

// Reads the eight bytes written by appendToBuilder, most significant first. The stored form has no
// level count, so the caller must supply the one it was made with.
GeoHash::GeoHash(const BSONElement& key, unsigned bits) {
    verify(bits <= 32);
    if (key.type() != BinData) {
        std::cout << "GeoHash bad element: " << key.toString() << std::endl;
        uassert(13047,
                "wrong type for geo index. if you're using a pre-release version, need to rebuild "
                "index",
                false);
    }
    int len = 0;
    const char* bytes = key.binData(len);
    verify(len == 8);
    unsigned long long hash = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite the bytes already gathered.
    for (std::size_t i = 0; i < kStoredHashBytes; i++)
        hash = (hash << 8) | static_cast<unsigned char>(bytes[i]);
    _hash = static_cast<long long>(hash);
    _bits = bits;
    clearTrailingBits();
}

void GeoHash::initFromString(const char* s) {
    const std::size_t length = std::strlen(s);
    uassert(16457, "initFromString passed a too-long string", length <= 64);
    uassert(16458, "initFromString passed an odd length string ", length % 2 == 0);
    _hash = 0;
    // Must be set before the loop, since setBit refuses positions outside the current levels.
    // Characters other than '1' count as 0.
    _bits = static_cast<unsigned>(length / 2);
    for (std::size_t pos = 0; pos < length; pos++) {
        if (s[pos] == '1')
            setBit(static_cast<unsigned>(pos), true);
    }
}

bool GeoHash::getBit(unsigned pos) const {
    // The range test comes first so that bitAt is not called with a position of 64 or more; such
    // positions read as 0.
    return pos < 64 && (asBits(_hash) & bitAt(pos)) != 0;
}

bool GeoHash::getBitX(unsigned pos) const {
    verify(pos < 32);
    return getBit(pos * 2);
}

bool GeoHash::getBitY(unsigned pos) const {
    verify(pos < 32);
    return getBit(pos * 2 + 1);
}

bool GeoHash::hasPrefix(const GeoHash& other) const {
    verify(other._bits <= _bits);
    // With no levels the shift below would be by 64, which is undefined. The empty prefix matches
    // every hash.
    if (other._bits == 0)
        return true;
    // Equal bits cancel to 0, so the prefix matches when nothing remains in its top positions. For
    // a one-level prefix the shift is 62, leaving just the first x and y bits.
    const unsigned long long differing = asBits(_hash) ^ asBits(other._hash);
    return (differing >> (64 - other._bits * 2)) == 0;
}

bool GeoHash::atMinX() const {
    // With zero levels the mask is 0, so this test and the three after it all hold: the single
    // cell touches every edge.
    return (asBits(_hash) & kTables.xMask[_bits]) == 0;
}

bool GeoHash::atMinY() const {
    return (asBits(_hash) & kTables.yMask[_bits]) == 0;
}

bool GeoHash::atMaxX() const {
    return (asBits(_hash) & kTables.xMask[_bits]) == kTables.xMask[_bits];
}

bool GeoHash::atMaxY() const {
    return (asBits(_hash) & kTables.yMask[_bits]) == kTables.yMask[_bits];
}

// Gathers four bits of each dimension per byte instead of looping over levels. In each byte y sits
// on the even bits and x on the odd ones, hence the extra shift for x. For the text "1101" the top
// byte is 0xD0, giving y = 0xC0000000 and x = 0x80000000.
void GeoHash::unhash(unsigned& x, unsigned& y) const {
    x = 0;
    y = 0;
    const unsigned long long hash = asBits(_hash);
    for (unsigned k = 0; k < 8; k++) {
        const unsigned c = static_cast<unsigned>((hash >> (8 * k)) & 0xFF);
        y |= static_cast<unsigned>(kTables.spread[c & 0x55]) << (4 * k);
        x |= static_cast<unsigned>(kTables.spread[(c >> 1) & 0x55]) << (4 * k);
    }
}

// Reads one level at a time and stops at _bits, giving the same result as unhash as long as the
// bits below the last level are zero.
void GeoHash::unhashByLevel(unsigned& x, unsigned& y) const {
    x = 0;
    y = 0;
    for (unsigned level = 0; level < _bits; level++) {
        if (getBitX(level))
            x |= 1u << (31 - level);
        if (getBitY(level))
            y |= 1u << (31 - level);
    }
}

GeoHash GeoHash::commonPrefix(const GeoHash& other) const {
    const unsigned limit = std::min(_bits, other._bits);
    unsigned common = 0;
    // The limit is tested first, so neither hash is read past its own levels. "1101" and "1110"
    // agree on level 0 alone, which yields "11".
    while (common < limit && getBitX(common) == other.getBitX(common) &&
           getBitY(common) == other.getBitY(common))
        common++;
    return GeoHash(_hash, common);
}

GeoHash GeoHash::parent() const {
    // Needs at least one level: from 0 the unsigned subtraction wraps to a huge count, and the
    // constructor's verify fails.
    return GeoHash(_hash, _bits - 1);
}

std::string GeoHash::toString() const {
    std::string text(_bits * 2, '0');
    for (unsigned pos = 0; pos < _bits * 2; pos++) {
        if (getBit(pos))
            text[pos] = '1';
    }
    return text;
}

std::string GeoHash::toHexString() const {
    std::string text = integerToHex(_hash);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool GeoHash::operator<(const GeoHash& other) const {
    // The values are compared as signed, so a hash whose first x bit is set sorts before one where
    // it is clear. The level count breaks ties such as "00" and "0000", which share the same
    // value.
    if (_hash != other._hash)
        return _hash < other._hash;
    return _bits < other._bits;
}

// Writes the most significant byte first, so comparing the stored bytes in order follows the
// unsigned value of the hash, and cells sharing a prefix stay together.
void GeoHash::appendToBuilder(BSONObjBuilder* builder, const char* fieldName) const {
    char bytes[kStoredHashBytes];
    const unsigned long long hash = asBits(_hash);
    for (std::size_t i = 0; i < kStoredHashBytes; i++)
        bytes[i] = static_cast<char>((hash >> (8 * (kStoredHashBytes - 1 - i))) & 0xFF);
    builder->appendBinData(fieldName, static_cast<int>(kStoredHashBytes), kGeoHashBinDataType, bytes);
}

BSONObj GeoHash::toBSONObj(const char* fieldName) const {
    BSONObjBuilder builder;
    appendToBuilder(&builder, fieldName);
    BSONObj o = builder.obj();
    if (fieldName[0] == '\0')
        verify(o.objsize() == 20);
    return o;
}

void GeoHash::setBit(unsigned pos, bool value) {
    // Keeps the bits below the last level at zero; code that adds levels has to raise _bits before
    // setting their bits.
    verify(pos < _bits * 2);
    if (value)
        _hash = static_cast<long long>(asBits(_hash) | bitAt(pos));
    else
        _hash = static_cast<long long>(asBits(_hash) & ~bitAt(pos));
}

void GeoHash::move(int dx, int dy) {
    // Without a level the positions below would wrap around. The last x bit is at _bits * 2 - 2
    // and the last y bit directly after it.
    verify(_bits);
    moveDimension(_bits * 2 - 2, dx);
    moveDimension(_bits * 2 - 1, dy);
}

// The dimension's bits are the base-2 digits of a counter whose least
// significant digit is at leastSignificantPos; stepping past either end
// wraps around.
void GeoHash::moveDimension(unsigned leastSignificantPos, int d) {
    if (d == 0)
        return;
    verify(d <= 1 && d>= -1);
    // Stepping up looks for the lowest 0 to turn into 1, stepping down for the lowest 1 to turn
    // into 0; the digits passed on the way are flipped as carry or borrow. Going up, 011 becomes
    // 100.
    const bool from = d < 0;
    const bool to = !from;
    // Both dimensions step by two positions, so parity picks the top digit: 0 for x, 1 for y.
    const unsigned mostSignificantPos = leastSignificantPos % 2;
    unsigned pos = leastSignificantPos;
    while (true) {
        if (getBit(pos) == from) {
            setBit(pos, to);
            return;
        }
        // Reached when no digit could absorb the step. Testing here, before pos is reduced, also
        // keeps the unsigned position from going below 0.
        if (pos == mostSignificantPos) {
            for (unsigned p = pos; p <= leastSignificantPos; p += 2)
                setBit(p, from);
            return;
        }
        setBit(pos, from);
        pos -= 2;
    }
}

GeoHash& GeoHash::operator+=(const std::string& levels) {
    const unsigned oldPositions = _bits * 2;
    // Raised before the loop so that setBit accepts the new positions. The characters are x, y
    // pairs, as in the text form.
    _bits += static_cast<unsigned>(levels.size() / 2);
    verify(_bits <= 32);
    for (std::size_t k = 0; k < levels.size(); k++) {
        if (levels[k] == '1')
            setBit(oldPositions + static_cast<unsigned>(k), true);
    }
    return *this;
}

GeoHash GeoHash::operator+(const char* levels) const {
    return *this + std::string(levels);
}

GeoHash GeoHash::operator+(const std::string& levels) const {
    GeoHash extended = *this;
    extended += levels;
    return extended;
}

void GeoHash::clearTrailingBits() {
    // Handled apart because a shift by 64 is undefined.
    if (_bits == 0) {
        _hash = 0;
        return;
    }
    const unsigned long long kept = ~0ULL << (64 - _bits * 2);
    _hash = static_cast<long long>(asBits(_hash) & kept);
}

StatusWith<GeoHashConverter::Parameters> GeoHashConverter::parseParameters(const BSONObj& indexInfo) {
    auto numberOr = [&indexInfo](const char* name, double defaultValue) {
        const BSONElement e = indexInfo.getField(name);
        // A missing field and one that is not a number are treated alike: both take the default.
        return e.isNumber() ? e.numberDouble() : defaultValue;
    };
    Parameters params;
    const double bits = numberOr("bits", 26);
    // A fraction below 1 passes the range test but truncates to no level at
    // all, which the converter cannot use.
    if (!(bits > 0 && bits <= 32) || bits < 1)
        return StatusWith<Parameters>(ErrorCode::BadValue, "bits in geo index must be between 1 and 32",
                                      16803);
    // Drops any fraction, so 26.9 gives 26 levels.
    params.bits = static_cast<unsigned>(bits);
    params.max = numberOr("max", 180.0);
    params.min = numberOr("min", -180.0);
    params.scaling = kHashScaleSize / (params.max - params.min);
    // An empty or reversed interval, or one too wide or too narrow to scale,
    // would turn every coordinate into an infinite or negative hash value.
    if (!(params.max > params.min) || !std::isfinite(params.max - params.min) ||
        !std::isfinite(params.scaling)) {
        StringBuilder reason;
        reason << "max in geo index must be greater than min, over a finite range; min: " << params.min
               << ", max: " << params.max;
        return StatusWith<Parameters>(ErrorCode::BadValue, reason.str());
    }
    return params;
}

// Measures the step from the lowest cell to its diagonal neighbour and adds a thousandth of a hash
// unit as margin. distanceBetweenHashes needs just _params, so it can run before _error is set;
// toHashScale, however, reads _error.
GeoHashConverter::GeoHashConverter(const Parameters& params) : _params(params) {
    GeoHash a(0u, 0u, _params.bits);
    GeoHash b = a;
    b.move(1, 1);
    const double epsilon = 0.001 / _params.scaling;
    _error = distanceBetweenHashes(a, b) + epsilon;
    _errorRadians = _error * kHashRadiansPerDegree;
}

GeoHash GeoHashConverter::hash(double x, double y) const {
    // Written as a positive test and then negated, so a NaN coordinate, for which every comparison
    // is false, is rejected too.
    const bool inInterval =
        x >= _params.min && x <= _params.max && y >= _params.min && y <= _params.max;
    if (!inInterval) {
        StringBuilder message;
        message << "point not in interval of [ " << _params.min << ", " << _params.max << " ]"
                << causedBy(pairText(x, y));
        uassertFailed(16433, message.str());
    }
    return GeoHash(toHashScale(x), toHashScale(y), _params.bits);
}

GeoHash GeoHashConverter::hash(Point p) const {
    return hash(p.x, p.y);
}

// Uses the first two fields in order, whatever their names, and ignores further ones. source
// affects the error texts alone: when given, they show that whole object instead of the location's
// values.
GeoHash GeoHashConverter::hash(const BSONObj& location, const BSONObj* source) const {
    BSONObjIterator i(location);
    uassert(13067, "geo field is empty" + (source ? causedBy(source->toString()) : std::string()),
            i.hasMore());
    const BSONElement x = i.next();
    uassert(13068,
            "geo field only has 1 element" + causedBy(source ? source->toString() : x.toString()),
            i.hasMore());
    const BSONElement y = i.next();

    if (!x.isNumber() || !y.isNumber()) {
        std::string reason;
        if (source) {
            reason = source->toString();
        } else {
            BSONArrayBuilder fields;
            fields.append(x).append(y);
            reason = fields.arr().toString();
        }
        uassertFailed(13026,
                  "geo values must be 'legacy coordinate pairs' for 2d indexes" + causedBy(reason));
    }

    const double xValue = x.numberDouble();
    const double yValue = y.numberDouble();
    const bool inInterval = xValue >= _params.min && xValue <= _params.max &&
        yValue >= _params.min && yValue <= _params.max;
    if (!inInterval) {
        StringBuilder message;
        message << "point not in interval of [ " << _params.min << ", " << _params.max << " ]"
                << causedBy(source ? source->toString() : pairText(xValue, yValue));
        uassertFailed(13027, message.str());
    }
    return GeoHash(toHashScale(xValue), toHashScale(yValue), _params.bits);
}

// An embedded object is hashed as a coordinate pair; anything else is read as a stored hash at
// this converter's level count, and the GeoHash constructor raises an error if it is not binary
// data.
GeoHash GeoHashConverter::hash(const BSONElement& e) const {
    if (e.isABSONObj())
        return hash(e.embeddedObject());
    return GeoHash(e, _params.bits);
}

unsigned GeoHashConverter::toHashScale(double in) const {
    verify(in <= _params.max && in >= _params.min);
    // max goes into the last cell instead of wrapping around to min.
    if (in == _params.max)
        in -= _error / 2;
    in -= _params.min;
    verify(in >= 0);
    // With min -128 and max 128 the scaling is 2^24, so 64 becomes 192 * 2^24 = 0xC0000000, whose
    // top bits are 11.
    const double scaled = in * _params.scaling;
    // Rounding can carry a value just below max to the full scale, which no
    // 32-bit value holds: it belongs to the last cell too.
    if (scaled >= kHashScaleSize)
        return 0xFFFFFFFFu;
    return static_cast<unsigned>(scaled);
}

double GeoHashConverter::fromHashScale(unsigned in) const {
    return in / _params.scaling + _params.min;
}

// Yields the lower corner of the cell, not the point that was hashed. With an interval of -128 to
// 128 and two levels, cells are 64 wide, so a coordinate of 70 comes back as 64.
void GeoHashConverter::unhash(const GeoHash& h, double& x, double& y) const {
    unsigned scaledX;
    unsigned scaledY;
    h.unhash(scaledX, scaledY);
    x = fromHashScale(scaledX);
    y = fromHashScale(scaledY);
}

Point GeoHashConverter::unhashToPoint(const GeoHash& h) const {
    Point p;
    unhash(h, p.x, p.y);
    return p;
}

Point GeoHashConverter::unhashToPoint(const BSONElement& e) const {
    return unhashToPoint(hash(e));
}

BSONObj GeoHashConverter::unhashToBSONObj(const GeoHash& h) const {
    const Point p = unhashToPoint(h);
    BSONObjBuilder builder;
    builder.append("x", p.x);
    builder.append("y", p.y);
    return builder.obj();
}

double GeoHashConverter::distanceBetweenHashes(const GeoHash& a, const GeoHash& b) const {
    return flatDistance(unhashToPoint(a), unhashToPoint(b));
}

double GeoHashConverter::cellEdgeLength(const GeoHash& h) const {
    // Zero levels means one cell over the whole interval; move would also fail its verify here.
    if (h.getBits() == 0)
        return _params.max - _params.min;
    GeoHash next = h;
    next.move(1, 1);
    const double ax = unhashToPoint(h).x;
    double bx = unhashToPoint(next).x;
    // The step wrapped around from the last column.
    if (bx == _params.min)
        bx = _params.max;
    return std::fabs(ax - bx);
}

double GeoHashConverter::cellDiagonal(const GeoHash& h) const {
    GeoHash next = h;
    next.move(1, 1);
    return distanceBetweenHashes(h, next);
}

}  // namespace telvo
