#include "telvo/db/operation/bounded_text.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace telvo {

// The buffer is value-initialized, every byte zero, before any other thread
// can see it: a store per byte, atomic or not, costs a loop the compiler
// cannot turn into one fill. Every operation record makes two texts, both
// small enough to stay inside it.
BoundedText::BoundedText(std::size_t capacity)
    : _capacity(capacity),
      _heapBuffer(capacity > kInlineCapacity ? new std::atomic<char>[capacity]() : nullptr),
      _buffer(_heapBuffer ? _heapBuffer.get() : _inlineBuffer) {}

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

void BoundedText::store(const char* text, std::size_t limit) {
    // The text's end is found first, over the bytes the copy reads anyway,
    // so that the copy's loop tests its count alone.
    storeLength(text, limit == 0 ? 0 : strnlen(text, limit));
}

void BoundedText::storeLength(const char* text, std::size_t length) {
    // The buffer is read once: the compiler would read it again after every
    // atomic store.
    std::atomic<char>* const buffer = _buffer;
    for (std::size_t i = 0; i < length; ++i)
        buffer[i].store(text[i], std::memory_order_relaxed);
    buffer[length].store('\0', std::memory_order_relaxed);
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
    const std::atomic<char>* const buffer = _buffer;
    const std::size_t capacity = _capacity;
    std::size_t copied = 0;
    for (std::size_t i = start; copied < size && i < capacity; ++i, ++copied) {
        const char c = buffer[i].load(std::memory_order_relaxed);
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
