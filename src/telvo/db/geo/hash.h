// GeoHash: the key of a legacy two-dimensional point. The point's x and y,
// each scaled to a 32-bit unsigned integer, are interleaved bit by bit into
// one 64-bit word, coarsest level first: level i holds bit 31 - i of x at
// hash bit 63 - 2i and bit 31 - i of y at hash bit 62 - 2i. A hash of
// precision n (0 to 32 levels) names one cell of a 2^n by 2^n grid, and the
// cells of its prefixes contain it; every bit below its precision is 0.
// Single bits are addressed by position from the top: position p is hash bit
// 63 - p, so x levels sit at even positions and y levels at odd ones.
//
// The stored form, a 2d index key, is BinData of subtype 0x80 holding the 8
// bytes of the hash, most significant first; those keys are on disk, so the
// layout is fixed.
//
// GeoHashConverter maps coordinates of an interval [min, max] (the same for x
// and y) to geohashes of a fixed precision and measures cells. It is
// immutable after construction.
//
// Both are plain values without shared state; any number of threads may use
// one converter. Internal checks are verify failures; bad client input is a
// user error (uassert) or a Status.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/foundation/status_with.h"

namespace telvo {

class BSONObjBuilder;

// The BinData subtype ("user defined") of a stored geohash.
constexpr BinDataType kGeoHashBinDataType = static_cast<BinDataType>(0x80);

class GeoHash {
public:
    // Hash 0, precision 0: the whole square.
    GeoHash() = default;
    // x and y already on the hash scale; the levels below bits are dropped.
    // Verify "bits <= 32".
    GeoHash(unsigned x, unsigned y, unsigned bits);
    // The bits below the precision are cleared.
    GeoHash(long long hash, unsigned bits);
    // The text form (initFromString).
    explicit GeoHash(const std::string& hash);
    explicit GeoHash(const char* hash);
    // An index key element: BinData of 8 bytes, most significant first, cut
    // to bits. Another type is user error 13047 (after a line naming the
    // element on standard output); another length fails verify "len == 8"
    // without reading the bytes.
    GeoHash(const BSONElement& key, unsigned bits);

    // A text of "0" and "1" characters, two per level (x, then y), coarsest
    // first. More than 64 characters is user error 16457, an odd length
    // 16458.
    void initFromString(const char* s);

    long long getHash() const {
        return _hash;
    }
    unsigned getBits() const {
        return _bits;
    }

    bool getBit(unsigned pos) const;
    // The x (y) bit of a level; verify "pos < 32".
    bool getBitX(unsigned pos) const;
    bool getBitY(unsigned pos) const;

    bool isConstrained() const {
        return _bits > 0;
    }
    bool canRefine() const {
        return _bits < 32;
    }

    // other's cell contains this one; verify "other._bits <= _bits".
    bool hasPrefix(const GeoHash& other) const;

    // The x (y) bits of every level of the precision are all 0 (all 1).
    bool atMinX() const;
    bool atMinY() const;
    bool atMaxX() const;
    bool atMaxY() const;

    // The scaled x and y back from the hash, a byte at a time; the levels
    // below the precision come out 0.
    void unhash(unsigned& x, unsigned& y) const;
    // The same, level by level.
    void unhashByLevel(unsigned& x, unsigned& y) const;

    // This hash cut to the leading levels on which both hashes agree in x and
    // y, no further than the smaller precision.
    GeoHash commonPrefix(const GeoHash& other) const;
    // The cell one level coarser; asked only of a precision of at least 1.
    GeoHash parent() const;

    // The text form.
    std::string toString() const;
    // The 64-bit hash in lower-case hexadecimal, no prefix, no leading zeros.
    std::string toHexString() const;

    bool operator==(const GeoHash& other) const {
        return _hash == other._hash && _bits == other._bits;
    }
    bool operator!=(const GeoHash& other) const {
        return !(*this == other);
    }
    // By the hash as a signed integer, then by precision: a hash with its top
    // bit set sorts before one without.
    bool operator<(const GeoHash& other) const;

    // The stored form under the field name.
    void appendToBuilder(BSONObjBuilder* builder, const char* fieldName) const;
    // A one-field document of the stored form (20 bytes under the empty name).
    BSONObj toBSONObj(const char* fieldName = "") const;

    // Verify "pos < _bits * 2".
    void setBit(unsigned pos, bool value);
    // Steps the cell by dx in x, then by dy in y (each -1, 0 or +1) at the
    // current precision, wrapping around at the edges of the square; verify
    // "_bits" for precision 0.
    void move(int dx, int dy);
    // Appends length / 2 levels below the current ones, "1" setting a bit.
    GeoHash& operator+=(const std::string& levels);
    GeoHash operator+(const char* levels) const;
    GeoHash operator+(const std::string& levels) const;
    // Clears every bit below the precision.
    void clearTrailingBits();

private:
    void moveDimension(unsigned leastSignificantPos, int d);

    long long _hash = 0;
    unsigned _bits = 0;
};

class GeoHashConverter {
public:
    struct Parameters {
        unsigned bits = 26;  // precision, 1 to 32 levels
        double min = -180.0;  // the coordinate interval, for x and y alike
        double max = 180.0;
        double scaling = 4294967296.0 / 360.0;  // hash units per coordinate unit: 2^32 / (max - min)
    };

    // The parameters of a 2d index spec: "bits" (default 26), "max" (default
    // 180), "min" (default -180), each taken when it is a number, and scaling
    // from them. BadValue with location 16803 unless bits is above 0 and at
    // most 32 and truncates to at least 1; BadValue unless max is greater
    // than min and the scaling is finite.
    static StatusWith<Parameters> parseParameters(const BSONObj& indexInfo);

    // Verify "bits <= 32" and "_bits": the precision is 1 to 32.
    explicit GeoHashConverter(const Parameters& params);

    const Parameters& getParams() const {
        return _params;
    }

    // The cell of (x, y) at the converter's precision; a coordinate outside
    // [min, max] (both ends included) is user error 16433.
    GeoHash hash(double x, double y) const;
    GeoHash hash(Point p) const;
    // The first two fields of the location document are x and y, whatever
    // their names; later fields are ignored. source is the document the
    // location came from and only serves in error texts. User errors 13067
    // (no field), 13068 (one field), 13026 (not two numbers), 13027 (outside
    // [min, max]).
    GeoHash hash(const BSONObj& location, const BSONObj* source = nullptr) const;
    // An embedded document or array is a location document; anything else is
    // read as an index key element at the converter's precision.
    GeoHash hash(const BSONElement& e) const;

    // Coordinate to hash scale; verify "in <= _params.max && in >= _params.min".
    unsigned toHashScale(double in) const;
    double fromHashScale(unsigned in) const;

    // The coordinates of the cell's lower-left corner.
    void unhash(const GeoHash& h, double& x, double& y) const;
    Point unhashToPoint(const GeoHash& h) const;
    Point unhashToPoint(const BSONElement& e) const;
    // {x: double, y: double} of the corner.
    BSONObj unhashToBSONObj(const GeoHash& h) const;

    // The Euclidean distance between the two cells' corners.
    double distanceBetweenHashes(const GeoHash& a, const GeoHash& b) const;
    // The cell's side in coordinate units; max - min for precision 0.
    double cellEdgeLength(const GeoHash& h) const;
    double cellDiagonal(const GeoHash& h) const;

    // One cell's diagonal plus 0.001 / scaling, in coordinate units: the
    // tolerance of distance and bounds tests.
    double getError() const {
        return _error;
    }
    // getError in radians, for spherical distance tests.
    double getErrorRadians() const {
        return _errorRadians;
    }

private:
    Parameters _params;
    double _error;
    double _errorRadians;
};

}  // namespace telvo
