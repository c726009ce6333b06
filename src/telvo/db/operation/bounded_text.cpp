#include "telvo/db/operation/bounded_text.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace telvo {

// Only the first and the last byte are set, before any other thread can
// see the text: every operation record makes two texts, both small enough
// to stay inside it, and a record is made for every statement of a write
// batch. The bytes between are written before any reader reaches them.
BoundedText::BoundedText(std::size_t capacity)
    : _capacity(capacity),
      _heapBuffer(capacity > kInlineCapacity ? new char[capacity] : nullptr),
      _buffer(_heapBuffer ? _heapBuffer.get() : _inlineBuffer) {
    if (_capacity != 0) {
        _buffer[0] = '\0';
        _buffer[_capacity - 1] = '\0';
    }
}

BoundedText& BoundedText::operator=(const char* text) {
    if (_capacity == 0)
        return *this;
    store(text, text ? (_capacity >= 2 ? _capacity - 2 : 0) : 0);
    return *this;
}

void BoundedText::assign(const char* text, std::size_t size) {
    if (_capacity == 0)
        return;
    store(text, std::min(size, _capacity >= 2 ? _capacity - 2 : 0));
}

void BoundedText::assignWithoutNul(const char* text, std::size_t size) {
    if (_capacity == 0)
        return;
    storeLength(text, std::min(size, _capacity >= 2 ? _capacity - 2 : 0));
}

void BoundedText::assignUnsharedWithoutNul(const char* text, std::size_t size) {
    if (_capacity == 0)
        return;
    // No reader can meet these bytes before they are all written, so they
    // need no order among themselves (see the header).
    const std::size_t length = std::min(size, _capacity >= 2 ? _capacity - 2 : 0);
    if (length != 0)
        std::memcpy(_buffer, text, length);
    _buffer[length] = '\0';
}

void BoundedText::store(const char* text, std::size_t limit) {
    // The text's end is found first, over the bytes the copy reads anyway,
    // so that the copy's loop tests its count alone.
    storeLength(text, limit == 0 ? 0 : strnlen(text, limit));
}

void BoundedText::storeLength(const char* text, std::size_t length) {
    // The NUL first, then the bytes from the last: a reader that sees a
    // byte of this text sees the ones after it written (see the header).
    // The buffer is read once: the compiler would read it again after every
    // atomic store.
    char* const buffer = _buffer;
    std::atomic_ref<char>(buffer[length]).store('\0', std::memory_order_release);
    for (std::size_t i = length; i > 0; --i)
        std::atomic_ref<char>(buffer[i - 1]).store(text[i - 1], std::memory_order_release);
}

std::string BoundedText::toString() const {
    // Each byte is read once: a second pass could meet a NUL a racing writer
    // put where the first pass saw text.
    std::string text;
    char chunk[64];
    std::size_t read = 0;
    for (;;) {
        const std::size_t copied = copyFrom(read, chunk, sizeof(chunk));
        text.append(chunk, copied);
        read += copied;
        if (copied < sizeof(chunk))
            return text;
    }
}

std::size_t BoundedText::copyTo(char* out, std::size_t size) const {
    return copyFrom(0, out, size);
}

std::size_t BoundedText::copyFrom(std::size_t start, char* out, std::size_t size) const {
    // The buffer and its capacity are read once: the compiler would read them
    // again after every atomic load, and every context's end copies a
    // namespace through here.
    const char* const buffer = _buffer;
    const std::size_t capacity = _capacity;
    std::size_t copied = 0;
    for (std::size_t i = start; copied < size && i < capacity; ++i, ++copied) {
        const char c = loadByte(buffer + i);
        if (c == '\0')
            break;
        out[copied] = c;
    }
    return copied;
}

std::ostream& operator<<(std::ostream& stream, const BoundedText& text) {
    return stream << text.toString();
}

}  // namespace telvo
