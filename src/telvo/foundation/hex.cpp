#include "telvo/foundation/hex.h"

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

}  // namespace telvo
