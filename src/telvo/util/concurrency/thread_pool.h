// threadpool::ThreadPool: a fixed set of worker threads that run scheduled
// functions, first in first out, and join, which waits until every scheduled
// function has finished. threadpool::TaskMailbox is the one-slot hand-over
// through which the pool gives a worker its next function.
//
// Ownership: the pool owns its workers from construction to destruction; the
// destructor joins, then ends and deletes every worker. Thread-safety:
// schedule and join may be called from any thread, but join never from a
// pool worker (it would wait for itself). An exception that escapes a
// function is logged and the worker goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "telvo/foundation/mutex.h"

namespace telvo::threadpool {

using TaskFunction = std::function<void()>;

class Worker;

// One slot holding at most one function. The blocking forms call the
// non-blocking ones while holding the slot's mutex, hence its recursion.
class TaskMailbox {
public:
    // Stores v and wakes every waiter; false when the slot is full.
    bool tryStore(const TaskFunction& v);
    // Copies the value out and wakes every waiter; false when the slot is
    // empty. The slot keeps its copy until the next store.
    bool tryFetch(TaskFunction& out);
    // Wait while the slot is full / empty.
    void store(const TaskFunction& v);
    TaskFunction fetch();

private:
    std::atomic<bool> _full{false};
    TaskFunction _value;
    std::recursive_mutex _mutex;
    std::condition_variable_any _changed;
};

class ThreadPool {
public:
    explicit ThreadPool(int nThreads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs f on an idle worker, or queues it behind the functions already
    // waiting. f must not be empty (verify).
    void schedule(TaskFunction f);

    // Blocks until no scheduled function is pending.
    void join();

    // Called by a worker's thread after each function: hands it the next
    // queued function or makes it idle.
    void taskDone(Worker* worker);

private:
    mutex _mutex{"ThreadPool"};
    std::condition_variable _condition;  // notified when the pool becomes idle
    std::list<Worker*> _freeWorkers;
    std::list<TaskFunction> _tasks;
    int _pendingCount = 0;
    const int _nThreads;
};

}  // namespace telvo::threadpool
