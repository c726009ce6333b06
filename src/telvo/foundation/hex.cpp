#include "telvo/foundation/hex.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

std::string bytesToHex(const void* bytes, int length, const char* digits) {
    std::string text;
    if (length <= 0)
        return text;
    text.reserve(static_cast<std::size_t>(length) * 2);
    const auto* data = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    verify(false);
}

}  // namespace

std::string toHex(const void* bytes, int length) {
    return bytesToHex(bytes, length, kUpperDigits);
}

std::string toHexLower(const void* bytes, int length) {
    return bytesToHex(bytes, length, kLowerDigits);
}

std::string integerToHexDigits(std::uint64_t bits, int widthDigits) {
    std::string text(static_cast<std::size_t>(widthDigits), '0');
    for (int i = widthDigits - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kUpperDigits[bits & 0x0F];
        bits >>= 4;
    }
    const std::string::size_type firstSignificant = text.find_first_not_of('0');
    return firstSignificant == std::string::npos ? std::string("0") : text.substr(firstSignificant);
}

char fromHex(const char* digits) {
    return static_cast<char>(hexDigitValue(digits[0]) * 16 + hexDigitValue(digits[1]));
}

}  // namespace telvo
