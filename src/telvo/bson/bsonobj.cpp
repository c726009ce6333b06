#include "telvo/bson/bsonobj.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "telvo/bson/bsonobj_find_field.h"

namespace telvo {

SharedBSONBuffer* SharedBSONBuffer::allocate(int docSize) {
    void* block = std::malloc(static_cast<std::size_t>(docSize) + sizeof(SharedBSONBuffer));
    if (!block)
        return nullptr;
    return new (block) SharedBSONBuffer();
}

SharedBSONBuffer* SharedBSONBuffer::adopt(char* block) {
    return new (block) SharedBSONBuffer();
}

void SharedBSONBuffer::destroy() {
    this->~SharedBSONBuffer();
    std::free(this);
}

BSONObj::BSONObj(SharedBSONBuffer* buffer) : BSONObj(buffer, buffer->data()) {
}

BSONObj::BSONObj(SharedBSONBuffer* buffer, const char* bytes) : _bytes(bytes), _sharedBuffer(buffer) {
    buffer->addRef();
    if (!hasValidSize()) [[unlikely]] {
        // The destructor does not run for a failed constructor: drop the
        // reference here, once the message has read the bytes.
        try {
            failInvalidSize(_bytes);
        } catch (...) {
            buffer->release();
            throw;
        }
    }
}

BSONObj& BSONObj::operator=(const BSONObj& other) {
    if (this == &other)
        return *this;
    if (other._sharedBuffer)
        other._sharedBuffer->addRef();
    releaseBuffer();
    _bytes = other._bytes;
    _sharedBuffer = other._sharedBuffer;
    return *this;
}

void BSONObj::failInvalidSize(const char* bytes) {
    const int size = BSONElement::readLittleEndian<std::int32_t>(bytes);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(size));
    // The bytes after a size word that is out of range have no known end, so
    // no element of them is rendered: a name or value read from them could
    // lie past the buffer.
    massert(10334,
            "BSONObj size: " + std::to_string(size) + " (0x" + hex +
                ") is invalid. Size must be between 0 and 16793600(16MB)",
            false);
    __builtin_unreachable();
}

namespace bson_detail {

__attribute__((noinline)) BSONElement fieldFrom(const char* pos, const char* const last, const char* wanted,
                                                std::size_t nameSize) {
    // A name whose first byte differs is only measured; the empty name's
    // first byte is its terminator.
    const char wantedFirst = nameSize == 0 ? '\0' : wanted[0];
    while (pos < last) {
        const unsigned char type = static_cast<unsigned char>(*pos);
        if (type == EOO) {
            // An end marker before the last byte is an element of one byte
            // with no name.
            ++pos;
            continue;
        }
        const char* fieldName = pos + 1;
        bool found = false;
        int fieldNameBytes;
        if (fieldName[0] != wantedFirst) [[likely]] {
            fieldNameBytes = bson_detail::cStringLength(fieldName) + 1;
        } else {
            std::size_t same = 0;
            while (same < nameSize && fieldName[same] != 0 && fieldName[same] == wanted[same])
                ++same;
            found = same == nameSize && fieldName[same] == 0;
            fieldNameBytes = fieldName[same] == 0
                                 ? static_cast<int>(same) + 1
                                 : static_cast<int>(same) + bson_detail::cStringLength(fieldName + same) + 1;
        }
        const bson_detail::ValueLayout layout = bson_detail::kValueLayouts.layouts[type];
        int elementSize;
        if (layout.fixedSize >= 0) {
            elementSize = layout.fixedSize + fieldNameBytes + 1;
        } else if (layout.fixedSize == bson_detail::kLengthWord) {
            const long long valueSize =
                BSONElement::readLittleEndian<std::int32_t>(fieldName + fieldNameBytes) +
                static_cast<long long>(layout.extra);
            elementSize = static_cast<int>(valueSize + fieldNameBytes + 1);
        } else {
            // A type sized out of line fails or is measured here, as the
            // iterator's step fails or measures it.
            elementSize = BSONElement(pos, fieldNameBytes, BSONElement::FieldNameSizeTag{}).size();
        }
        // Made from the two sizes held in registers, as the iterator makes
        // the elements it hands out.
        if (found)
            return BSONElement(pos, fieldNameBytes, elementSize, BSONElement::MeasuredTag{});
        pos += elementSize;
    }
    return BSONElement();
}

}  // namespace bson_detail

BSONElement BSONObj::getField(StringData name) const {
    return bson_detail::findField(*this, name);
}

BSONObj BSONObj::getObjectField(StringData name) const {
    const BSONElement e = getField(name);
    return e.isABSONObj() ? e.embeddedObject() : BSONObj();
}

int BSONObj::nFields() const {
    int n = 0;
    BSONObjIterator it(*this);
    while (it.hasMore()) {
        it.next();
        ++n;
    }
    return n;
}

int BSONObj::intFieldOrMin(StringData name) const {
    const BSONElement e = getField(name);
    return e.isNumber() ? truncateDoubleToInt(e.numberDouble()) : INT_MIN;
}

bool BSONObj::boolFieldOrFalse(StringData name) const {
    const BSONElement e = getField(name);
    return e.type() == Bool ? e.boolean() : false;
}

BSONObj BSONObj::copy() const {
    const int size = objsize();
    SharedBSONBuffer* buffer = SharedBSONBuffer::allocate(size);
    if (!buffer)
        throw std::bad_alloc();
    std::memcpy(buffer->data(), _bytes, size);
    return BSONObj(buffer);
}

BSONObj BSONObj::getOwned() const {
    return isOwned() ? *this : copy();
}

BSONElement BSONObjIterator::nextBounded() {
    verify(_pos <= _theend);
    const std::ptrdiff_t room = _theend - _pos + 1;
    const int maxLen = room <= INT_MAX ? static_cast<int>(room) : 0;
    verify(maxLen > 0);
    BSONElement e(_pos, maxLen);
    const int size = e.size(maxLen);
    massert(16446, "BSONElement has bad size", size > 0);
    // Unvalidated bytes: an element claiming more than the document has left
    // must not be handed out, or its reader would run past the end.
    massert(10330, "Element extends past end of object", size <= maxLen);
    _pos += size;
    return e;
}

}  // namespace telvo
