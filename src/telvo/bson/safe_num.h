// SafeNum: a number tagged with its BSON number type (32-bit int, 64-bit int
// or double), whose arithmetic widens a 32-bit result that does not fit into
// a 64-bit one and reports a 64-bit overflow as an empty value (type EOO)
// instead of wrapping. The update operators $inc, $mul and $bit compute with
// it; callers test a result for EOO and report their own error.
//
// A plain value, copied freely; no operation throws or locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "telvo/bson/bsontypes.h"

namespace telvo {

class BSONElement;

class SafeNum {
public:
    // Empty: type EOO.
    SafeNum() = default;
    SafeNum(int num) : _type(NumberInt) {  // NOLINT: numbers convert implicitly
        _value.int32Val = num;
    }
    SafeNum(long long num) : _type(NumberLong) {  // NOLINT
        _value.int64Val = num;
    }
    SafeNum(double num) : _type(NumberDouble) {  // NOLINT
        _value.doubleVal = num;
    }
    // The element's number for NumberDouble, NumberInt and NumberLong; empty
    // for any other type.
    explicit SafeNum(const BSONElement& element);

    static SafeNum addInternal(const SafeNum& lhs, const SafeNum& rhs);
    static SafeNum multiplyInternal(const SafeNum& lhs, const SafeNum& rhs);
    // Integers only: a double or an empty operand gives an empty result.
    static SafeNum bitAndInternal(const SafeNum& lhs, const SafeNum& rhs);
    static SafeNum bitOrInternal(const SafeNum& lhs, const SafeNum& rhs);
    static SafeNum bitXorInternal(const SafeNum& lhs, const SafeNum& rhs);

    SafeNum operator+(const SafeNum& rhs) const {
        return addInternal(*this, rhs);
    }
    SafeNum operator*(const SafeNum& rhs) const {
        return multiplyInternal(*this, rhs);
    }
    SafeNum operator&(const SafeNum& rhs) const {
        return bitAndInternal(*this, rhs);
    }
    SafeNum operator|(const SafeNum& rhs) const {
        return bitOrInternal(*this, rhs);
    }
    SafeNum operator^(const SafeNum& rhs) const {
        return bitXorInternal(*this, rhs);
    }

    // Same type and same value; two empty values are not equivalent, nor is
    // a NaN to anything.
    bool isEquivalent(const SafeNum& other) const;
    // The same number across the three types; a double equals an integer
    // only strictly inside (-2^53, 2^53).
    bool isNumericallyEqual(const SafeNum& other) const;

    bool isValid() const {
        return _type != EOO;
    }
    BSONType type() const {
        return _type;
    }
    // 0 when empty; asLongLong also gives 0 for a double.
    double asDouble() const;
    long long asLongLong() const;
    int asInt() const {
        return _type == NumberInt ? _value.int32Val : 0;
    }

    // "(NumberInt)5", "(NumberLong)...", "(NumberDouble)...", "(EOO)".
    std::string debugString() const;

private:
    BSONType _type = EOO;
    union {
        std::int32_t int32Val;
        std::int64_t int64Val;
        double doubleVal;
    } _value = {0};
};

std::ostream& operator<<(std::ostream& os, const SafeNum& snum);

}  // namespace telvo
