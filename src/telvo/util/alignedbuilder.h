// AlignedBuilder: a growable byte buffer of whole pages whose start is
// aligned to 8192 bytes, in which the journal assembles each section before
// writing it unbuffered (LogFile). Appends reserve bytes at the end, so a
// pointer returned by one append is invalid after the next.
//
// The buffer keeps its block between uses and gives memory back only
// rarely: reset() and reset(size) shrink an oversized block on about one
// call in 128 (process-wide counters). The builder owns its block and locks
// nothing: one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstring>

namespace telvo {

class AlignedBuilder {
public:
    static constexpr unsigned Alignment = 8192;

    // User assertion 13584 when the memory cannot be had.
    explicit AlignedBuilder(unsigned initialSize);
    ~AlignedBuilder();

    AlignedBuilder(const AlignedBuilder&) = delete;
    AlignedBuilder& operator=(const AlignedBuilder&) = delete;

    // Empties the buffer; about one call in 128 replaces a block larger than
    // 128 MB by one of exactly 128 MB.
    void reset();
    // Empties the buffer and sizes it for `size`, rounded up to 32 MB.
    void reset(unsigned size);
    void freeBuffer();

    // n bytes at the end; grows the block when they do not fit (doubling up
    // to 128 MB, then by 64 MB; 512 MB at most). A block that cannot be had
    // is user assertion 13584 and leaves the buffer as it was.
    char* grow(unsigned n);
    // The offset of n bytes reserved at the end, to be filled in later.
    unsigned skip(unsigned n);

    void appendChar(char c) {
        *grow(1) = c;
    }
    void appendNum(int n) {
        appendRaw(n);
    }
    void appendNum(unsigned n) {
        appendRaw(n);
    }
    void appendNum(long long n) {
        appendRaw(n);
    }
    void appendNum(unsigned long long n) {
        appendRaw(n);
    }
    // The text and, when asked, its terminating NUL; together below
    // 16777216 bytes.
    void appendStr(const char* text, bool includeEndingNull = true);
    void appendBuf(const void* source, std::size_t n) {
        std::memcpy(grow(static_cast<unsigned>(n)), source, n);
    }
    // The bytes of a fixed-size record as they are in memory.
    template <class T>
    void appendStruct(const T& record) {
        appendBuf(&record, sizeof(T));
    }

    unsigned len() const {
        return _len;
    }
    const char* buf() const {
        return _data;
    }
    char* buf() {
        return _data;
    }
    // Bytes allocated.
    unsigned capacity() const {
        return _size;
    }

private:
    template <class T>
    void appendRaw(T value) {
        std::memcpy(grow(sizeof(T)), &value, sizeof(T));
    }

    // Sizes the block for newLen bytes; the first oldLen bytes move along.
    void growToFit(unsigned newLen, unsigned oldLen);
    void replaceBuffer(unsigned newSize, unsigned oldLen);
    static char* allocateBlock(unsigned size);

    char* _data = nullptr;
    unsigned _size = 0;
    unsigned _len = 0;
};

}  // namespace telvo
