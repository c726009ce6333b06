// InPlaceNumberWriter: overwrites one number inside a document that lies in
// a memory-mapped data file, without rewriting the document. The element
// keeps its type and size; the changed bytes are declared to the journal
// before they change, like every other write to mapped data.
//
// The writer borrows the element: the document must stay mapped while it is
// used. The caller holds the write lock covering the document's database.
#pragma once

#include <cstdint>

#include "telvo/bson/bsonelement.h"

namespace telvo {

class InPlaceNumberWriter {
public:
    explicit InPlaceNumberWriter(BSONElement element) : _element(element) {}

    // For a double element stores the value; for a 32-bit integer element
    // the value truncated toward zero, or -2147483648 when it is not a number
    // or does not fit. Failed assertion "0" for any other type.
    void writeNumber(double d);
    // Failed assertion unless the element is a 64-bit integer.
    void writeLong(long long l);
    // Failed assertion unless the element is a 32-bit integer.
    void writeInt(int i);

private:
    // Declares the value's bytes to the journal and answers where to write.
    char* declareValue(unsigned size);

    // Remembers its field name's size once computed.
    BSONElement _element;
};

}  // namespace telvo
