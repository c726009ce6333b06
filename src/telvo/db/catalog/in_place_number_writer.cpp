/*
 * Overwrites a number's bytes inside a mapped document. Each write checks the element's type,
 * declares exactly that type's size to the journal, and only then copies the value in.
 */
#include "telvo/db/catalog/in_place_number_writer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "telvo/db/dur/dur.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Stored in the byte order of the host, which is little-endian on every
// platform the library builds for, as the data files require.
template <class T>
void storeValue(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

int int32OrMinimum(double d) {
    constexpr double kLowest = -2147483648.0;
    constexpr double kPastHighest = 2147483648.0;
    // Converting a double outside int's range is undefined in C++, so such values are caught
    // first: 2147483647.0 passes, 2147483648.0 does not. NaN fails every comparison and needs its
    // own test.
    if (std::isnan(d) || d < kLowest || d >= kPastHighest)
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

}  // namespace

char* InPlaceNumberWriter::declareValue(unsigned size) {
    char* value = const_cast<char*>(_element.value());
    // Callers must store through the pointer writingPtr returns, not through the element's own
    // address.
    return static_cast<char*>(getDur().writingPtr(value, size));
}

void InPlaceNumberWriter::writeNumber(double d) {
    switch (_element.type()) {
        case NumberDouble:
            storeValue(declareValue(sizeof(double)), d);
            return;
        case NumberInt:
            storeValue(declareValue(sizeof(int)), int32OrMinimum(d));
            return;
        default:
            verify(0);
    }
}

void InPlaceNumberWriter::writeLong(long long l) {
    verify(_element.type() == NumberLong);
    storeValue(declareValue(sizeof(long long)), l);
}

void InPlaceNumberWriter::writeInt(int i) {
    verify(_element.type() == NumberInt);
    storeValue(declareValue(sizeof(int)), i);
}

}  // namespace telvo
