// Strict conversion of text to numbers. The whole text must be the number:
// nothing may surround it, and every failure is a Status with a short reason
// instead of a partial result. The destination is written only on success,
// so a caller's variable keeps its old value on any failure.
//
// The integer forms take a base (0 picks decimal, octal for a leading '0', or
// hexadecimal for "0x") and check against the limits of their own type; the
// double form reads decimal numbers with an optional exponent, always with
// '.' as the decimal point whatever the process locale, and the spellings
// "nan", "infinity", "+infinity" and "-infinity" in any letter case.
//
// Pure functions, callable from any thread. The integer forms allocate
// nothing.
#pragma once

#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// Defined for signed and unsigned char, short, int, long and long long, and
// for double, which takes only base 0. The ten integer forms are also exported
// from the program image under these signatures (see this folder's
// CMakeLists.txt).
template <typename NumberType>
Status parseNumberFromStringWithBase(StringData text, int base, NumberType* result);

template <>
Status parseNumberFromStringWithBase<double>(StringData text, int base, double* result);

template <typename NumberType>
inline Status parseNumberFromString(StringData text, NumberType* result) {
    return parseNumberFromStringWithBase(text, 0, result);
}

}  // namespace telvo
