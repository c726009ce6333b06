// Intrusive reference counts for objects shared between owners:
//  - RefCountable keeps an atomic count, so references may be taken and
//    dropped on several threads; RCString, the immutable reference-counted
//    string of the aggregation values, is one.
//  - IntrusiveCounter is the interface of objects that count their own
//    references (the aggregation expressions); IntrusiveCounterUnsigned
//    counts without atomics and belongs to one thread at a time.
// Both are held through boost::intrusive_ptr; the holder that drops the last
// reference deletes the object through its virtual destructor.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "telvo/foundation/string_data.h"

namespace telvo {

class IntrusiveCounter {
public:
    virtual ~IntrusiveCounter() = default;
    virtual void addRef() const = 0;
    virtual void release() const = 0;
};

class IntrusiveCounterUnsigned : public IntrusiveCounter {
public:
    IntrusiveCounterUnsigned() = default;
    IntrusiveCounterUnsigned(const IntrusiveCounterUnsigned&) = delete;
    IntrusiveCounterUnsigned& operator=(const IntrusiveCounterUnsigned&) = delete;

    void addRef() const override {
        ++_counter;
    }
    void release() const override {
        if (--_counter == 0)
            delete this;
    }

private:
    mutable std::uint32_t _counter = 0;
};

inline void intrusive_ptr_add_ref(const IntrusiveCounter* counted) {
    counted->addRef();
}
inline void intrusive_ptr_release(const IntrusiveCounter* counted) {
    counted->release();
}

class RefCountable {
public:
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    // The number of references held now; for tests and assertions only.
    std::uint32_t refCount() const {
        return _count.load();
    }

protected:
    RefCountable() = default;
    virtual ~RefCountable() = default;

private:
    friend void intrusive_ptr_add_ref(const RefCountable* counted) {
        counted->_count.fetch_add(1);
    }
    friend void intrusive_ptr_release(const RefCountable* counted) {
        if (counted->_count.fetch_sub(1) == 1)
            delete counted;
    }

    mutable std::atomic<std::uint32_t> _count{0};
};

// An immutable string whose characters follow the object in the same
// allocation, with a terminating zero.
class RCString final : public RefCountable {
public:
    // A new string holding one reference; user assertion 16493 for a text of
    // 16 MB or more (nothing is allocated then).
    static boost::intrusive_ptr<const RCString> create(StringData text);

    int size() const {
        return _size;
    }
    const char* c_str() const {
        return reinterpret_cast<const char*>(this + 1);
    }
    StringData stringData() const {
        return StringData(c_str(), _size);
    }

    // Allocated and freed with the C allocator, together with the text.
    void operator delete(void* block);

private:
    explicit RCString(int size) : _size(size) {}
    ~RCString() override = default;

    int _size;
};

}  // namespace telvo
