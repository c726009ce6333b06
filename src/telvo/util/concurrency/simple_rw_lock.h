// SimpleRWLock: a named reader/writer lock, with scoped guards for each mode.
//
// Any number of threads may hold it shared, or one thread exclusive. It is
// not recursive in either mode and has no try form and no timeout. The lock
// owns a copy of its name.
#pragma once

#include <shared_mutex>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

class SimpleRWLock {
public:
    explicit SimpleRWLock(StringData name) : _name(name.toString()) {}

    SimpleRWLock(const SimpleRWLock&) = delete;
    SimpleRWLock& operator=(const SimpleRWLock&) = delete;

    void lock() {
        _lock.lock();
    }
    void unlock() {
        _lock.unlock();
    }
    void lock_shared() {
        _lock.lock_shared();
    }
    void unlock_shared() {
        _lock.unlock_shared();
    }

    const std::string& name() const {
        return _name;
    }

    class SharedGuard {
    public:
        explicit SharedGuard(SimpleRWLock& lock) : _lock(&lock) {
            _lock->lock_shared();
        }
        ~SharedGuard() {
            _lock->unlock_shared();
        }
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;

    private:
        SimpleRWLock* const _lock;
    };

    class ExclusiveGuard {
    public:
        explicit ExclusiveGuard(SimpleRWLock& lock) : _lock(&lock) {
            _lock->lock();
        }
        ~ExclusiveGuard() {
            _lock->unlock();
        }
        ExclusiveGuard(const ExclusiveGuard&) = delete;
        ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

    private:
        SimpleRWLock* const _lock;
    };

private:
    std::shared_mutex _lock;
    const std::string _name;
};

}  // namespace telvo
