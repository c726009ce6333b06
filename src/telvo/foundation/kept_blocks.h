// KeptBlocks<Size, MostKept>: each thread's cache of freed blocks of Size
// bytes, for a class of which one call makes and drops many objects, more
// of them at once than the allocator keeps at hand for one size. The class
// calls `allocate` from its operator new and `deallocate` from its sized
// operator delete. A request of another size (an object of a derived class)
// goes to the allocator, as do blocks given back while the thread already
// keeps MostKept and the blocks a thread still keeps when it ends. A block
// may be given back on a thread other than the one that took it; each
// thread's list is its own, so no call waits on another thread.
//
// KeptBlocksAllocated<Object, MostKept>, a base of Object, gives Object the
// operator new and delete that take its blocks from KeptBlocks.
//
// Under the address sanitizer nothing is kept, so that a use of a dropped
// object is still caught.
#pragma once

#include <cstddef>
#include <new>

namespace telvo {

template <std::size_t Size, std::size_t MostKept = 1024>
class KeptBlocks {
public:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kKeeps = false;
#else
    static constexpr bool kKeeps = true;
#endif

    static void* allocate(std::size_t size) {
        if constexpr (kKeeps) {
            if (size == Size && !_gone) {
                List& list = _kept;
                if (Block* const block = list.first) {
                    list.first = block->next;
                    --list.count;
                    return block;
                }
            }
        }
        return ::operator new(size);
    }

    static void deallocate(void* memory, std::size_t size) noexcept {
        if (memory == nullptr)
            return;
        if constexpr (kKeeps) {
            if (size == Size && !_gone) {
                List& list = _kept;
                if (list.count < MostKept) {
                    list.first = ::new (memory) Block{list.first};
                    ++list.count;
                    return;
                }
            }
        }
        ::operator delete(memory);
    }

    // The blocks the calling thread keeps.
    static std::size_t keptOnThisThread() {
        return _gone ? 0 : _kept.count;
    }

private:
    struct Block {
        Block* next;
    };
    static_assert(Size >= sizeof(Block), "a kept block holds the link to the next");

    struct List {
        List() = default;
        List(const List&) = delete;
        List& operator=(const List&) = delete;
        ~List() {
            _gone = true;
            while (first != nullptr) {
                Block* const next = first->next;
                ::operator delete(static_cast<void*>(first));
                first = next;
            }
            count = 0;
        }

        Block* first = nullptr;
        std::size_t count = 0;
    };

    // Set when the thread's list has been given back: an object dropped
    // later in the thread's end, by another thread-local object, goes
    // straight to the allocator.
    static inline thread_local bool _gone = false;
    static inline thread_local List _kept;
};

template <class Object, std::size_t MostKept = 1024>
struct KeptBlocksAllocated {
    static void* operator new(std::size_t size) {
        return KeptBlocks<sizeof(Object), MostKept>::allocate(size);
    }
    static void operator delete(void* memory, std::size_t size) noexcept {
        KeptBlocks<sizeof(Object), MostKept>::deallocate(memory, size);
    }
};

}  // namespace telvo
