#include "telvo/bson/bsonobj.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

BSONObj::BSONObj(SharedBSONBuffer* buffer) : _bytes(buffer->data()), _sharedBuffer(buffer) {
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

namespace {

// Whether the size bytes at a and b agree. Field names are short: they are
// compared in line, a longer one by memcmp. An empty name may come without a
// buffer: nothing is read for it.
bool sameNameBytes(const char* a, const char* b, std::size_t size) {
    constexpr std::size_t kInlineBytes = 16;
    if (size > kInlineBytes)
        return std::memcmp(a, b, size) == 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

}  // namespace

BSONElement BSONObj::getField(StringData name) const {
    const std::size_t nameSize = name.size();
    BSONObjIterator it(*this);
    while (it.hasMore()) {
        BSONElement e = it.next();
        if (static_cast<std::size_t>(e.fieldNameBytes() - 1) == nameSize &&
            sameNameBytes(e.fieldName(), name.rawData(), nameSize))
            return e;
    }
    return BSONElement();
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
