// BufReader: a bounds-checked read cursor over a byte range it does not own
// (start, position, end). Every read that would pass the end throws
// BufReader::eof instead of touching the bytes beyond, so binary formats
// read from files (journal sections, spill blocks) can be parsed without
// trusting their lengths.
//
// A plain value used by one thread; the bytes must outlive it. Numbers are
// read in machine order, which on every platform we build for is the
// little-endian order of the stored formats.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>
#include <type_traits>

#include "telvo/foundation/string_data.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class BufReader {
public:
    // "BufReader eof". Defined out of line, which also links in the
    // start-up self-test registered beside it.
    class eof : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    BufReader(const void* start, std::size_t length)
        : _start(static_cast<const char*>(start)), _pos(_start), _end(_start + length) {}

    BufReader(const BufReader&) = delete;
    BufReader& operator=(const BufReader&) = delete;

    bool atEof() const {
        return _pos == _end;
    }
    std::size_t remaining() const {
        return static_cast<std::size_t>(_end - _pos);
    }
    std::size_t offset() const {
        return static_cast<std::size_t>(_pos - _start);
    }
    const char* pos() const {
        return _pos;
    }

    // Copies a fixed-size value at the position and advances past it.
    template <typename T>
    void read(T& out) {
        peek(out);
        _pos += sizeof(T);
    }
    template <typename T>
    T read() {
        T out;
        read(out);
        return out;
    }

    // Copies a fixed-size value at the position without advancing.
    template <typename T>
    void peek(T& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (remaining() < sizeof(T))
            throw eof();
        std::memcpy(&out, _pos, sizeof(T));
    }

    // Advances by n bytes and answers where they start.
    const void* skip(std::size_t n) {
        if (remaining() < n)
            throw eof();
        const char* skipped = _pos;
        _pos += n;
        return skipped;
    }

    void rewind(std::size_t n) {
        _pos -= n;
        verify(_pos >= _start);
    }

    // The text up to the next zero byte; advances past the zero byte.
    StringData readCStr() {
        const void* zero = std::memchr(_pos, '\0', remaining());
        if (zero == nullptr)
            throw eof();
        const StringData text(_pos, static_cast<const char*>(zero) - _pos);
        _pos = static_cast<const char*>(zero) + 1;
        return text;
    }

private:
    const char* _start;
    const char* _pos;
    const char* _end;
};

}  // namespace telvo
