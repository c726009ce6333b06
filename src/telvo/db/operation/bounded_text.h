// BoundedText: a text buffer of fixed capacity, in which a current-operation
// record keeps its message without growing. Assigning copies at most
// capacity - 2 bytes and ends them with a NUL, so the last byte of the
// buffer is never written and always stays NUL.
//
// Owned by its record and written by the record's own thread only, while the
// current-operation listing reads it from other threads without a lock.
// Every byte is written and read atomically: a reader racing a writer may
// see a mix of the old and the new text, but never reads past the buffer
// and never meets a torn byte.
//
// A new text's bytes start unwritten but for the first and the last, which
// are NUL; a reader stops at the first NUL it meets. A store writes its NUL
// first and then its bytes from the last to the first, each with release
// ordering, and a reader loads each byte with acquire ordering: a reader
// that sees a byte at one position also sees the bytes that store wrote
// after it, so that every byte it goes on to read has been written.
#pragma once

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace telvo {

class BoundedText {
public:
    explicit BoundedText(std::size_t capacity);

    BoundedText(const BoundedText&) = delete;
    BoundedText& operator=(const BoundedText&) = delete;

    // A null text stores the empty text.
    BoundedText& operator=(const char* text);
    BoundedText& operator=(const std::string& text) {
        return *this = text.c_str();
    }
    // Stores what assigning a string of text's first size bytes would: the
    // bytes before the first NUL among them, for a caller that has the
    // text's length and no string of it.
    void assign(const char* text, std::size_t size);
    // The same for text's first size bytes when the caller knows they hold
    // no NUL: they are not searched again.
    void assignWithoutNul(const char* text, std::size_t size);
    // Stores what assignWithoutNul would, in one plain copy, into a text no
    // other thread can reach yet: its owner has not handed it out, and
    // whatever hands it out orders these bytes before any reader's loads.
    void assignUnsharedWithoutNul(const char* text, std::size_t size);

    std::string toString() const;
    // Copies the text's bytes, at most size of them and without the NUL,
    // into out; answers how many were copied. For readers that need no
    // string of their own.
    std::size_t copyTo(char* out, std::size_t size) const;

    bool empty() const {
        return _capacity == 0 || loadByte(_buffer) == '\0';
    }

    std::size_t capacity() const {
        return _capacity;
    }

    // Texts of at most this capacity live inside the object, with no
    // allocation of their own.
    static constexpr std::size_t kInlineCapacity = 256;

private:
    // Stores text's bytes up to the first NUL, at most limit of them, and
    // the NUL after them; limit is below the capacity.
    void store(const char* text, std::size_t limit);
    // Stores text's length bytes, which hold no NUL, and the NUL after
    // them; length is below the capacity.
    void storeLength(const char* text, std::size_t length);
    // copyTo from the byte at start.
    std::size_t copyFrom(std::size_t start, char* out, std::size_t size) const;

    static char loadByte(const char* byte) {
        return std::atomic_ref<char>(*const_cast<char*>(byte)).load(std::memory_order_acquire);
    }

    const std::size_t _capacity;
    std::unique_ptr<char[]> _heapBuffer;  // only above kInlineCapacity
    char* _buffer;                        // _capacity bytes, read and written through std::atomic_ref
    char _inlineBuffer[kInlineCapacity];  // written only as the order above says
};

// Writes the text's current contents.
std::ostream& operator<<(std::ostream& stream, const BoundedText& text);

}  // namespace telvo
