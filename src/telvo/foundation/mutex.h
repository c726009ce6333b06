// mutex: the system's named, non-recursive mutex, and mutex::Guard, the scoped
// holder that condition variables wait on.
//
// A mutex owns its underlying lock on the heap. Static mutexes may still be
// used by threads that run while the process exits, so once static
// destruction has begun (staticsBeingDestroyed) a destroyed mutex leaves its
// underlying lock allocated instead of freeing memory another thread may
// still touch. Such a lock stays reachable from a process-wide list until
// the process ends, so it is kept, not lost.
//
// Locking from several threads is the point; a thread must never lock a
// mutex it already holds. The name is not copied: pass a string that lives
// as long as the mutex (normally a literal).
#pragma once

#include <atomic>
#include <mutex>

namespace telvo {

// False while the process runs; true from the moment the destruction of
// static objects begins at exit.
extern std::atomic<bool> staticsBeingDestroyed;

class mutex {
public:
    explicit mutex(const char* name) : _name(name), _lock(new Underlying) {}

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    ~mutex() {
        if (staticsBeingDestroyed.load(std::memory_order_relaxed))
            keepAtExit(_lock);
        else
            delete _lock;
    }

    const char* name() const {
        return _name;
    }

    // Holds the mutex from construction to destruction.
    class Guard {
    public:
        explicit Guard(mutex& m) : _lock(m._lock->lock) {}

        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // What a condition variable's wait takes: the wait releases the mutex
        // while blocked and holds it again when it returns.
        std::unique_lock<std::mutex>& underlying() {
            return _lock;
        }

    private:
        std::unique_lock<std::mutex> _lock;
    };

private:
    struct Underlying {
        std::mutex lock;
        // Links the locks kept at exit.
        Underlying* nextKept = nullptr;
    };

    // Adds a lock that outlives its mutex to the list of kept locks.
    static void keepAtExit(Underlying* lock);

    // The locks kept at exit, last kept first.
    static std::atomic<Underlying*> _keptAtExit;

    const char* const _name;
    Underlying* const _lock;
};

}  // namespace telvo
