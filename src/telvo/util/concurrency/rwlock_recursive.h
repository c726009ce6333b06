// RWLockRecursive: a reader/writer lock that a thread may take again while
// it holds it, and RWLockRecursiveNongreedy, whose writers poll instead of
// queueing so that a waiting writer never holds back new readers.
//
// Each thread keeps its own nesting count per lock (0 not held, n > 0 held
// shared n times, n < 0 held exclusively -n times). A shared request inside
// an exclusive hold takes nothing; an exclusive request inside an exclusive
// hold only deepens the count. A thread that holds the lock shared must not
// ask for it exclusively (it would wait for itself).
//
// The locks are used from many threads; the counts are per thread and need
// no synchronization. A lock must outlive every thread's hold of it.
#pragma once

#include <shared_mutex>

namespace telvo {

class RWLockRecursive {
public:
    explicit RWLockRecursive(const char* name) : _name(name) {}
    virtual ~RWLockRecursive() = default;

    RWLockRecursive(const RWLockRecursive&) = delete;
    RWLockRecursive& operator=(const RWLockRecursive&) = delete;

    const char* name() const {
        return _name;
    }

    // The calling thread's nesting count on this lock.
    int threadState() const;

    void lockShared();
    void unlockShared();
    void lockExclusive();
    void unlockExclusive();

    class Shared {
    public:
        explicit Shared(RWLockRecursive& lock) : _lock(lock) {
            _lock.lockShared();
        }
        ~Shared() {
            _lock.unlockShared();
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        RWLockRecursive& _lock;
    };

    class Exclusive {
    public:
        explicit Exclusive(RWLockRecursive& lock) : _lock(lock) {
            _lock.lockExclusive();
        }
        ~Exclusive() {
            _lock.unlockExclusive();
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        RWLockRecursive& _lock;
    };

protected:
    // Takes the underlying lock exclusively; called only when the thread does
    // not hold it at all.
    virtual void acquireExclusive();

    std::shared_mutex _lock;

private:
    int& state() const;

    const char* const _name;
};

class RWLockRecursiveNongreedy : public RWLockRecursive {
public:
    // tryBudgetMillis: how long, in summed sleeps, a writer polls before it
    // gives up polling and queues.
    RWLockRecursiveNongreedy(const char* name, int tryBudgetMillis)
        : RWLockRecursive(name), _tryBudgetMillis(tryBudgetMillis) {}

protected:
    void acquireExclusive() override;

private:
    const int _tryBudgetMillis;
};

}  // namespace telvo
