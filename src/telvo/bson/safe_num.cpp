/*
 * Tagged-number arithmetic, comparison and text. Addition and multiplication choose a path by
 * operand type: an empty operand gives an empty result, a double on either side moves the
 * computation to double, and integers go through helpers that detect 64-bit overflow before
 * computing. The three bitwise operations share one helper that accepts integers only. Comparison
 * comes in a strict form, which also compares the type, and a numeric form that looks across
 * types.
 */
#include "telvo/bson/safe_num.h"

#include <limits>
#include <ostream>
#include <sstream>

#include "telvo/bson/bsonelement.h"

namespace telvo {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Doubles hold every integer strictly inside this bound exactly.
constexpr double kExactDoubleIntegerBound = 9007199254740992.0;  // 2^53

bool isIntegerType(BSONType type) {
    return type == NumberInt || type == NumberLong;
}

// Used only when both operands were 32-bit, so a 64-bit operand keeps its type: 1 + 2LL stays a
// NumberLong 3, while 2147483647 + 1 becomes NumberLong 2147483648.
SafeNum fromInt64(std::int64_t value) {
    if (value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max())
        return SafeNum(static_cast<int>(value));
    // The cast is needed where std::int64_t is long: a long would be ambiguous between the int,
    // long long and double constructors.
    return SafeNum(static_cast<long long>(value));
}

SafeNum addInt64(std::int64_t a, std::int64_t b) {
    // Tested before adding, because signed overflow is undefined behaviour. The subtraction itself
    // cannot overflow, since b's sign is checked first. With a = kInt64Max and b = 1, a >
    // kInt64Max - 1 holds and the result is empty.
    if ((b > 0 && a > kInt64Max - b) || (b < 0 && a < kInt64Min - b))
        return SafeNum();
    return SafeNum(static_cast<long long>(a + b));
}

SafeNum multiplyInt64(std::int64_t a, std::int64_t b) {
    // Each sign combination compares one operand with a limit divided by the other, so nothing
    // overflows during the test. Neither division of kInt64Min has a divisor of -1, which would
    // itself overflow, and a == 0 is excluded before it can divide. For kInt64Min * -1, kInt64Max
    // / a is 0 and -1 < 0 reports overflow.
    bool overflows;
    if (a > 0)
        overflows = b > 0 ? a > kInt64Max / b : b < kInt64Min / a;
    else
        overflows = b > 0 ? a < kInt64Min / b : (a != 0 && b < kInt64Max / a);
    if (overflows)
        return SafeNum();
    return SafeNum(static_cast<long long>(a * b));
}

enum class BitOp { kAnd, kOr, kXor };

std::int64_t applyBitOp(BitOp op, std::int64_t a, std::int64_t b) {
    switch (op) {
        case BitOp::kAnd:
            return a & b;
        case BitOp::kOr:
            return a | b;
        // Leaves the switch for the final return, so every path returns a value.
        case BitOp::kXor:
            break;
    }
    return a ^ b;
}

SafeNum bitOp(BitOp op, const SafeNum& lhs, const SafeNum& rhs) {
    if (!isIntegerType(lhs.type()) || !isIntegerType(rhs.type()))
        return SafeNum();
    // asLongLong sign-extends a 32-bit operand, so int -1 | long 0 gives long -1, not 4294967295.
    const std::int64_t result = applyBitOp(op, lhs.asLongLong(), rhs.asLongLong());
    // The upper halves of two sign-extended ints are copies of their sign bits, and so is the
    // upper half of the result; narrowing loses nothing.
    if (lhs.type() == NumberInt && rhs.type() == NumberInt)
        return SafeNum(static_cast<int>(result));
    return SafeNum(static_cast<long long>(result));
}

}  // namespace

SafeNum::SafeNum(const BSONElement& element) {
    switch (element.type()) {
        case NumberInt:
            *this = SafeNum(element.numberInt());
            break;
        case NumberLong:
            *this = SafeNum(element.numberLong());
            break;
        case NumberDouble:
            *this = SafeNum(element.numberDouble());
            break;
        // The member initializers stand, which leaves the type EOO.
        default:
            break;
    }
}

SafeNum SafeNum::addInternal(const SafeNum& lhs, const SafeNum& rhs) {
    if (!lhs.isValid() || !rhs.isValid())
        return SafeNum();
    // A NumberLong beyond 2^53 may be rounded here, and a sum too large for a double becomes
    // infinity, not an empty value.
    if (lhs._type == NumberDouble || rhs._type == NumberDouble)
        return SafeNum(lhs.asDouble() + rhs.asDouble());
    // One operand is widened first, so the addition runs in 64 bits, where two 32-bit values
    // cannot overflow.
    if (lhs._type == NumberInt && rhs._type == NumberInt)
        return fromInt64(std::int64_t{lhs._value.int32Val} + rhs._value.int32Val);
    return addInt64(lhs.asLongLong(), rhs.asLongLong());
}

SafeNum SafeNum::multiplyInternal(const SafeNum& lhs, const SafeNum& rhs) {
    if (!lhs.isValid() || !rhs.isValid())
        return SafeNum();
    if (lhs._type == NumberDouble || rhs._type == NumberDouble)
        return SafeNum(lhs.asDouble() * rhs.asDouble());
    // The largest magnitude is 2^31 * 2^31 = 2^62, which fits in 64 bits without an overflow test.
    if (lhs._type == NumberInt && rhs._type == NumberInt)
        return fromInt64(std::int64_t{lhs._value.int32Val} * rhs._value.int32Val);
    return multiplyInt64(lhs.asLongLong(), rhs.asLongLong());
}

SafeNum SafeNum::bitAndInternal(const SafeNum& lhs, const SafeNum& rhs) {
    return bitOp(BitOp::kAnd, lhs, rhs);
}

SafeNum SafeNum::bitOrInternal(const SafeNum& lhs, const SafeNum& rhs) {
    return bitOp(BitOp::kOr, lhs, rhs);
}

SafeNum SafeNum::bitXorInternal(const SafeNum& lhs, const SafeNum& rhs) {
    return bitOp(BitOp::kXor, lhs, rhs);
}

bool SafeNum::isEquivalent(const SafeNum& other) const {
    if (_type != other._type)
        return false;
    switch (_type) {
        case NumberInt:
            return _value.int32Val == other._value.int32Val;
        case NumberLong:
            return _value.int64Val == other._value.int64Val;
        case NumberDouble:
            return _value.doubleVal == other._value.doubleVal;
        // Two empty values have matching types and end here.
        default:
            return false;
    }
}

bool SafeNum::isNumericallyEqual(const SafeNum& other) const {
    // Two empty values count as equal here, unlike in isEquivalent.
    if (!isValid() || !other.isValid())
        return !isValid() && !other.isValid();
    // Compared as integers so that large values are not rounded through double.
    if (isIntegerType(_type) && isIntegerType(other._type))
        return asLongLong() == other.asLongLong();
    if (_type == NumberDouble && other._type == NumberDouble)
        return _value.doubleVal == other._value.doubleVal;
    // Only an integer paired with a double gets here. Long 9007199254740993 converts to
    // 9007199254740992.0, so without the bound it would equal a different number. NaN fails the
    // range test.
    const double a = asDouble();
    const double b = other.asDouble();
    const auto exact = [](double d) {
        return d > -kExactDoubleIntegerBound && d < kExactDoubleIntegerBound;
    };
    return exact(a) && exact(b) && a == b;
}

double SafeNum::asDouble() const {
    switch (_type) {
        case NumberInt:
            return _value.int32Val;
        case NumberLong:
            return static_cast<double>(_value.int64Val);
        case NumberDouble:
            return _value.doubleVal;
        default:
            return 0.0;
    }
}

long long SafeNum::asLongLong() const {
    switch (_type) {
        case NumberInt:
            return _value.int32Val;
        case NumberLong:
            return _value.int64Val;
        default:
            return 0;
    }
}

std::string SafeNum::debugString() const {
    std::ostringstream text;
    switch (_type) {
        case EOO:
            text << "(EOO)";
            break;
        case NumberDouble:
            text << "(NumberDouble)" << _value.doubleVal;
            break;
        case NumberInt:
            text << "(NumberInt)" << _value.int32Val;
            break;
        case NumberLong:
            text << "(NumberLong)" << _value.int64Val;
            break;
        default:
            text << "(unknown type)";
            break;
    }
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const SafeNum& snum) {
    return os << snum.debugString();
}

}  // namespace telvo
