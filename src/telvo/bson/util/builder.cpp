/*
 * Out-of-line parts of the byte buffers and the text builder: the move from inline space to the
 * heap, the choice of a new capacity, and number printing. Each number output reserves the most
 * its format may need, prints straight into the buffer and then sets the length back to the text's
 * real end.
 */
#include "telvo/bson/util/builder.h"

#include <cmath>
#include <cstdio>

namespace telvo {

// The fixed reserve of each number format, terminating zero included.
namespace {
// "-2147483648" is 11 characters, so with the zero it fills this reserve exactly.
constexpr int kIntMaxSize = 12;
constexpr int kUnsignedMaxSize = 11;
constexpr int kLong64MaxSize = 23;
constexpr int kUnsigned64MaxSize = 22;
constexpr int kDoubleMaxSize = 1077;
constexpr int kDoubleTextMaxSize = 32;
}  // namespace

void* StackAllocator::realloc(void* block, std::size_t size) {
    // Also taken for a null block, which std::realloc treats as a fresh allocation.
    if (block != _inline)
        return std::realloc(block, size);
    if (size <= kInlineSize)
        return _inline;
    void* heapBlock = std::malloc(size);
    massert(15912, "out of memory StackAllocator::Realloc", heapBlock != nullptr);
    // Copying the full inline space fits, because size is above kInlineSize here.
    std::memcpy(heapBlock, _inline, kInlineSize);
    return heapBlock;
}

namespace builder_detail {

int capacityForMinSize(long long minSize) {
    // Doubling starts at the minimum every time, not at the current capacity.
    long long capacity = kBufferMinGrowSize;
    // For 1112 bytes this runs 64, 128, and so on to 2048. The 64-bit type keeps the doubling from
    // overflowing before the limit is checked.
    while (capacity < minSize)
        capacity *= 2;
    massert(13548,
            "BufBuilder attempted to grow() to " + std::to_string(capacity) +
                " bytes, past the 64MB limit.",
            capacity <= kBufferMaxSize);
    return static_cast<int>(capacity);
}

}  // namespace builder_detail

template <class Number>
void StringBuilder::appendFormatted(const char* format, Number value, int maxSize) {
    // Taken before grow, which counts the whole reserve as written. Printing 42 reserves 12 bytes
    // and keeps 2; the terminating zero falls past the length and the next output overwrites it.
    const int oldLength = _buf.length();
    char* dest = _buf.grow(maxSize);
    const int z = std::snprintf(dest, maxSize, format, value);
    verify(z >= 0);
    // snprintf returns the untruncated length, so z == maxSize would already mean a lost
    // character.
    verify(z < maxSize);
    _buf.setLength(oldLength + z);
}

StringBuilder& StringBuilder::operator<<(int value) {
    appendFormatted("%d", value, kIntMaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(unsigned value) {
    appendFormatted("%u", value, kUnsignedMaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(long value) {
    appendFormatted("%ld", value, kLong64MaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(unsigned long value) {
    appendFormatted("%lu", value, kUnsigned64MaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(long long value) {
    appendFormatted("%lld", value, kLong64MaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(unsigned long long value) {
    appendFormatted("%llu", value, kUnsigned64MaxSize);
    return *this;
}

StringBuilder& StringBuilder::operator<<(double value) {
    appendFormatted("%g", value, kDoubleMaxSize);
    return *this;
}

void StringBuilder::appendDoubleText(double value) {
    // An offset, not a pointer, because printing may move the block.
    const int start = _buf.length();
    appendFormatted("%.16g", value, kDoubleTextMaxSize);
    const StringData printed(_buf.buf() + start, _buf.length() - start);
    // Infinity and nan contain neither '.' nor 'e', so they need the separate isfinite test.
    if (std::isfinite(value) && printed.find('.') == StringData::npos &&
        printed.find('e') == StringData::npos) {
        *this << StringData(".0");
    }
}

}  // namespace telvo
