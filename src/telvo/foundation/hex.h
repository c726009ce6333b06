// Hexadecimal text of byte ranges (object ids, binary values in document
// text) and of integers (sizes in error messages). Pure; callable from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace telvo {

// Two upper-case digits per byte, high nibble first; empty for length 0 or
// less.
std::string toHex(const void* bytes, int length);

// The same with lower-case digits.
std::string toHexLower(const void* bytes, int length);

// The upper-case hex digits of an integer's bits in its own width (8 digits
// for 32-bit types, 16 for 64-bit ones) without leading zeros; "0" for zero. A
// negative value shows its two's complement: -1 as a 32-bit int is FFFFFFFF.
std::string integerToHexDigits(std::uint64_t bits, int widthDigits);

// The byte value of the two hexadecimal digits at digits[0] and digits[1]
// (either case). A character that is not a hexadecimal digit fails verify.
char fromHex(const char* digits);

template <typename Integer,
          typename = std::enable_if_t<std::is_integral_v<Integer> &&
                                      (sizeof(Integer) == 4 || sizeof(Integer) == 8)>>
std::string integerToHex(Integer value) {
    using Unsigned = std::make_unsigned_t<Integer>;
    return integerToHexDigits(static_cast<Unsigned>(value), static_cast<int>(sizeof(Integer) * 2));
}

}  // namespace telvo
