// ThreadOwnedSlot<T, Tag>: one heap object per thread, owned by that thread
// and freed when the thread ends. Each Tag names a separate slot.
//
// The slot is a plain thread-local pointer, so reading it is one thread-local
// lookup and stays safe after the thread's clean-up has run: code that runs
// later on the same thread (static destructors on the main thread at exit)
// finds an empty slot that no longer keeps objects. A thread reaches only its
// own slot; no lock is involved.
#pragma once

#include <memory>

namespace telvo {

template <typename T, typename Tag>
class ThreadOwnedSlot {
public:
    // The calling thread's object, null when it has none.
    static T* get() {
        return _object;
    }

    // Makes the object the calling thread's, freeing the previous one. After
    // the thread's clean-up has run the object is freed at once instead.
    static void reset(std::unique_ptr<T> object) {
        if (_retired) {
            return;
        }
        (void)&_releaser;  // registers the clean-up for this thread
        delete _object;
        _object = object.release();
    }

    // Hands the calling thread's object to the caller, leaving the slot empty.
    static std::unique_ptr<T> release() {
        T* object = _object;
        _object = nullptr;
        return std::unique_ptr<T>(object);
    }

    // True once the calling thread's clean-up has run.
    static bool retired() {
        return _retired;
    }

private:
    struct Releaser {
        ~Releaser() {
            delete _object;
            _object = nullptr;
            _retired = true;
        }
    };

    static inline thread_local T* _object = nullptr;
    static inline thread_local bool _retired = false;
    static inline thread_local Releaser _releaser;
};

}  // namespace telvo
