#include "telvo/foundation/parse_number.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace telvo {

namespace {

constexpr int kMaxBase = 36;

// The value of a digit byte in any base up to 36; kMaxBase for a byte that is
// a digit in no base, bytes above 127 included.
int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return kMaxBase;
}

bool startsWithHexPrefix(StringData text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

Status failedToParse(const char* reason) {
    return Status(ErrorCode::FailedToParse, reason);
}

template <typename NumberType>
Status parseInteger(StringData text, int base, NumberType* result) {
    using Limits = std::numeric_limits<NumberType>;

    // A negative base compares as a huge unsigned number and is refused too.
    if (base == 1 || static_cast<unsigned>(base) > static_cast<unsigned>(kMaxBase))
        return Status(ErrorCode::BadValue, "Invalid base");

    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text = text.substr(1);
    }

    if (base == 0) {
        // "0x" alone is too short for the prefix and reads as an octal number
        // with a bad digit.
        if (text.size() >= 3 && startsWithHexPrefix(text)) {
            text = text.substr(2);
            base = 16;
        } else if (text.size() >= 2 && text[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && startsWithHexPrefix(text)) {
        text = text.substr(2);
    }

    if (text.empty())
        return failedToParse("No digits");
    if (!Limits::is_signed && negative)
        return failedToParse("Negative value");

    const NumberType typedBase = static_cast<NumberType>(base);
    NumberType value = 0;
    for (StringData::size_type i = 0; i < text.size(); ++i) {
        const int digit = digitValue(text[i]);
        if (digit >= base)
            return failedToParse("Bad digit");
        const NumberType typedDigit = static_cast<NumberType>(digit);
        if (!negative) {
            if (value > Limits::max() / typedBase || Limits::max() - value * typedBase < typedDigit)
                return failedToParse("Overflow");
            value = static_cast<NumberType>(value * typedBase + typedDigit);
        } else {
            // Accumulating downward lets the type's minimum itself parse.
            if (value < Limits::min() / typedBase || value * typedBase < Limits::min() + typedDigit)
                return failedToParse("Underflow");
            value = static_cast<NumberType>(value * typedBase - typedDigit);
        }
    }
    *result = value;
    return Status::OK();
}

// White space in the C locale, whatever the process locale says.
bool isCLocaleSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// The one syntax the double form converts: an optional sign, decimal digits
// with an optional decimal point (at least one digit), and an optional
// exponent of e or E, an optional sign and digits. Hexadecimal floats and the
// words inf and nan, which strtod would take, are not part of it.
bool isPlainDecimal(StringData text) {
    const StringData::size_type size = text.size();
    StringData::size_type i = 0;
    if (i < size && (text[i] == '+' || text[i] == '-'))
        ++i;
    bool sawDigit = false;
    while (i < size && isDecimalDigit(text[i])) {
        ++i;
        sawDigit = true;
    }
    if (i < size && text[i] == '.') {
        ++i;
        while (i < size && isDecimalDigit(text[i])) {
            ++i;
            sawDigit = true;
        }
    }
    if (!sawDigit)
        return false;
    if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < size && (text[i] == '+' || text[i] == '-'))
            ++i;
        const StringData::size_type exponentStart = i;
        while (i < size && isDecimalDigit(text[i]))
            ++i;
        if (i == exponentStart)
            return false;
    }
    return i == size;
}

// The spellings of the special values that the double form accepts in any
// letter case.
bool parseSpecialSpelling(StringData text, double* result) {
    struct Spelling {
        const char* lowerCase;
        std::uint64_t bits;
    };
    static constexpr Spelling kSpellings[] = {
        {"nan", 0x7FF8000000000000ULL},
        {"+infinity", 0x7FF0000000000000ULL},
        {"infinity", 0x7FF0000000000000ULL},
        {"-infinity", 0xFFF0000000000000ULL},
    };
    std::string lowered = text.toString();
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const Spelling& spelling : kSpellings) {
        if (lowered == spelling.lowerCase) {
            *result = std::bit_cast<double>(spelling.bits);
            return true;
        }
    }
    return false;
}

Status parseDouble(StringData text, int base, double* result) {
    if (base != 0) {
        return Status(ErrorCode::BadValue,
                      "Must pass 0 as base to parseNumberFromStringWithBase<double>.");
    }
    if (text.empty())
        return failedToParse("Empty string");
    if (isCLocaleSpace(text[0]))
        return failedToParse("Leading whitespace");

    if (!isPlainDecimal(text)) {
        if (parseSpecialSpelling(text, result))
            return Status::OK();
        return failedToParse("Did not consume whole number.");
    }

    // from_chars reads '.' as the decimal point in every locale; it takes no
    // leading '+', and the sign is applied afterwards, which is exact.
    const bool negative = text[0] == '-';
    const StringData::size_type unsignedStart = (text[0] == '+' || negative) ? 1 : 0;
    const char* begin = text.rawData() + unsignedStart;
    const char* end = text.rawData() + text.size();
    double value = 0;
    const std::from_chars_result converted = std::from_chars(begin, end, value);
    if (converted.ec == std::errc::result_out_of_range)
        return failedToParse("Out of range");
    if (converted.ec != std::errc() || converted.ptr != end)
        return failedToParse("Did not consume whole number.");
    *result = negative ? -value : value;
    return Status::OK();
}

}  // namespace

template <typename NumberType>
Status parseNumberFromStringWithBase(StringData text, int base, NumberType* result) {
    return parseInteger(text, base, result);
}

template <>
Status parseNumberFromStringWithBase<double>(StringData text, int base, double* result) {
    return parseDouble(text, base, result);
}

template Status parseNumberFromStringWithBase<signed char>(StringData, int, signed char*);
template Status parseNumberFromStringWithBase<unsigned char>(StringData, int, unsigned char*);
template Status parseNumberFromStringWithBase<short>(StringData, int, short*);
template Status parseNumberFromStringWithBase<unsigned short>(StringData, int, unsigned short*);
template Status parseNumberFromStringWithBase<int>(StringData, int, int*);
template Status parseNumberFromStringWithBase<unsigned int>(StringData, int, unsigned int*);
template Status parseNumberFromStringWithBase<long>(StringData, int, long*);
template Status parseNumberFromStringWithBase<unsigned long>(StringData, int, unsigned long*);
template Status parseNumberFromStringWithBase<long long>(StringData, int, long long*);
template Status parseNumberFromStringWithBase<unsigned long long>(StringData, int,
                                                                 unsigned long long*);

}  // namespace telvo
