// Growable byte buffers and the text builder over them.
//
// BasicBufBuilder is the buffer on which every BSON document is built and into
// which other byte images are written: it owns one block from its allocator,
// grows it to powers of two from 64 bytes and refuses to pass 64 MB. The block
// is freed by the destructor unless releaseBuffer hands it to a new owner.
// BufBuilder takes its memory from the heap; InlineBufBuilder keeps its first
// 512 bytes inside the object, so short-lived builders do not touch the heap.
//
// StringBuilder composes text (without a terminating zero) in a BufBuilder,
// printing numbers with fixed printf formats directly into the buffer.
//
// Builders are values owned by one thread; none of this is thread-safe.
// Multi-byte numbers are written in the machine's byte order, which on every
// platform we build for is little-endian, the BSON order.
#pragma once

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "telvo/foundation/string_data.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

static_assert(std::endian::native == std::endian::little,
              "BufBuilder writes numbers in machine order, which must be the BSON order");

// The largest buffer any builder may hold.
constexpr int kBufferMaxSize = 64 * 1024 * 1024;

// The smallest capacity a buffer grows to.
constexpr int kBufferMinGrowSize = 64;

// The initial size of a builder constructed without one.
constexpr int kBufBuilderDefaultSize = 512;

// The C heap.
class TrivialAllocator {
public:
    void* malloc(std::size_t size) {
        return std::malloc(size);
    }
    void* realloc(void* block, std::size_t size) {
        return std::realloc(block, size);
    }
    void free(void* block) {
        std::free(block);
    }
};

// Serves blocks of up to kInlineSize bytes from space inside itself; larger
// blocks come from the heap. Moving out of the inline space copies all of it.
class StackAllocator {
public:
    static constexpr std::size_t kInlineSize = 512;

    void* malloc(std::size_t size) {
        if (size > kInlineSize)
            return std::malloc(size);
        return _inline;
    }
    void* realloc(void* block, std::size_t size);
    void free(void* block) {
        if (block != _inline)
            std::free(block);
    }

private:
    char _inline[kInlineSize];
};

namespace builder_detail {
// The capacity a buffer needs to hold minSize bytes: the smallest power of two
// that is at least kBufferMinGrowSize and at least minSize. Fails with 13548
// above kBufferMaxSize, naming that power of two.
int capacityForMinSize(long long minSize);
}  // namespace builder_detail

template <class Allocator>
class BasicBufBuilder {
public:
    // A size of 0 or less allocates nothing until the first append.
    explicit BasicBufBuilder(int initialSize = kBufBuilderDefaultSize) : _capacity(initialSize) {
        if (initialSize > 0) {
            _data = static_cast<char*>(_allocator.malloc(initialSize));
            massert(10000, "out of memory BufBuilder", _data != nullptr);
        } else {
            _capacity = 0;
        }
    }

    // The inline space of StackAllocator makes a bitwise copy unsound, and no
    // caller needs to copy a buffer.
    BasicBufBuilder(const BasicBufBuilder&) = delete;
    BasicBufBuilder& operator=(const BasicBufBuilder&) = delete;

    ~BasicBufBuilder() {
        kill();
    }

    void reset() {
        _length = 0;
    }

    // Also shrinks the buffer to maxSize bytes when maxSize is not 0 and is
    // below the capacity, so that a builder reused after one large document
    // does not keep the large block.
    void reset(int maxSize) {
        _length = 0;
        if (maxSize != 0 && maxSize < _capacity) {
            kill();
            _capacity = 0;
            _data = static_cast<char*>(_allocator.malloc(maxSize));
            massert(15913, "out of memory BufBuilder::reset", _data != nullptr);
            _capacity = maxSize;
        }
    }

    // Makes room for n more bytes, counts them as written and returns the
    // address of the first; the caller fills them.
    char* grow(int n) {
        const int oldLength = _length;
        const long long newLength = static_cast<long long>(oldLength) + n;
        if (newLength > _capacity)
            growReallocate(newLength);
        _length = static_cast<int>(newLength);
        return _data + oldLength;
    }

    // Counts n bytes as written without writing them.
    void advance(int n) {
        grow(n);
    }

    void putNumber(char value) {
        putRaw(value);
    }
    void putNumber(int value) {
        putRaw(value);
    }
    void putNumber(unsigned value) {
        putRaw(value);
    }
    void putNumber(long long value) {
        putRaw(value);
    }
    void putNumber(unsigned long long value) {
        putRaw(value);
    }
    void putNumber(double value) {
        putRaw(value);
    }

    void appendBuf(const void* src, std::size_t n) {
        char* dest = grow(static_cast<int>(n));
        // A zero-length append into a builder that has no block yet leaves
        // dest null; memcpy must not be handed a null pointer even for 0.
        if (n > 0)
            std::memcpy(dest, src, n);
    }

    void putString(StringData text, bool includeEndingNull = true) {
        const std::size_t size = text.size();
        char* dest = grow(static_cast<int>(size + (includeEndingNull ? 1 : 0)));
        if (size > 0)
            std::memcpy(dest, text.rawData(), size);
        if (includeEndingNull)
            dest[size] = '\0';
    }

    // The raw bytes of a fixed-size record such as an object id.
    template <class Record>
    void putRecord(const Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        appendBuf(&record, sizeof(Record));
    }

    char* buf() {
        return _data;
    }
    const char* buf() const {
        return _data;
    }

    int length() const {
        return _length;
    }

    // Takes back the last bytes written; n must not exceed the capacity.
    void setLength(int n) {
        _length = n;
    }

    int capacity() const {
        return _capacity;
    }

    // The caller becomes the owner of the block (free it with the builder's
    // allocator kind); the builder holds no buffer afterwards and is fit only
    // to be destroyed.
    char* releaseBuffer() {
        char* released = _data;
        _data = nullptr;
        return released;
    }

private:
    void kill() {
        if (_data) {
            _allocator.free(_data);
            _data = nullptr;
        }
    }

    template <class Number>
    void putRaw(Number value) {
        std::memcpy(grow(sizeof(Number)), &value, sizeof(Number));
    }

    void growReallocate(long long minSize) {
        const int newCapacity = builder_detail::capacityForMinSize(minSize);
        char* grown = static_cast<char*>(_allocator.realloc(_data, newCapacity));
        if (grown == nullptr) {
            // realloc left the old block allocated; free it rather than leak it.
            kill();
            _capacity = 0;
            _length = 0;
            massertFailed(16070, "out of memory BufBuilder::grow_reallocate");
        }
        _data = grown;
        _capacity = newCapacity;
    }

    Allocator _allocator;
    char* _data = nullptr;
    int _length = 0;
    int _capacity = 0;
};

using BufBuilder = BasicBufBuilder<TrivialAllocator>;

class InlineBufBuilder : public BasicBufBuilder<StackAllocator> {
public:
    InlineBufBuilder() : BasicBufBuilder<StackAllocator>(StackAllocator::kInlineSize) {}
};

// Text in a BufBuilder. Every output operator returns the builder, so outputs
// chain. A number that would not fit its format's reserve is an internal
// error (verify), never a truncation.
class StringBuilder {
public:
    StringBuilder() : _buf(kBufBuilderDefaultSize) {}
    // initialSize 0: nothing is allocated until the first output.
    explicit StringBuilder(int initialSize) : _buf(initialSize) {}

    StringBuilder& operator<<(int value);                 // "%d"
    StringBuilder& operator<<(unsigned value);            // "%u"
    StringBuilder& operator<<(long value);                // "%ld"
    StringBuilder& operator<<(unsigned long value);       // "%lu"
    StringBuilder& operator<<(long long value);           // "%lld"
    StringBuilder& operator<<(unsigned long long value);  // "%llu"
    StringBuilder& operator<<(double value);              // "%g"

    StringBuilder& operator<<(char c) {
        *_buf.grow(1) = c;
        return *this;
    }

    // A NUL-terminated text; also takes char arrays whose text is shorter
    // than the array.
    StringBuilder& operator<<(const char* text) {
        return *this << StringData(text, std::strlen(text));
    }

    StringBuilder& operator<<(StringData text) {
        _buf.putString(text, false);
        return *this;
    }

    // "%.16g", then ".0" when the text would otherwise read as an integer:
    // 5 gives "5.0", 1e+20 and nan stay as printed.
    void appendDoubleText(double value);

    void appendBytes(const char* bytes, int n) {
        _buf.appendBuf(bytes, n);
    }

    std::string str() const {
        return std::string(_buf.buf(), _buf.length());
    }

    int len() const {
        return _buf.length();
    }

    // Empties the text and keeps the buffer.
    void reset() {
        _buf.reset();
    }

private:
    // Reserves maxSize bytes, prints into exactly that many and gives back
    // what the text did not use.
    template <class Number>
    void appendFormatted(const char* format, Number value, int maxSize);

    BufBuilder _buf;
};

}  // namespace telvo
