#include "telvo/util/concurrency/thread_pool.h"

#include <exception>

#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/platform/thread.h"

namespace telvo::threadpool {

// A thread of the pool: idle (_is_done set, blocked on its mailbox, in the
// pool's free list) or running one function. An empty function in the
// mailbox ends the thread; the destructor sends it and joins.
class Worker {
public:
    explicit Worker(ThreadPool& owner) : _owner(owner), _thread([this] { loop(); }) {}

    ~Worker() {
        _task.store(TaskFunction());
        _thread.join();
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Hands one function to this idle worker.
    void giveTask(const TaskFunction& func) {
        verify(func != nullptr);
        verify(_is_done);
        _is_done = false;
        _task.store(func);
    }

private:
    void loop() {
        while (true) {
            const TaskFunction func = _task.fetch();
            if (!func)
                return;
            try {
                func();
            } catch (const DBException& e) {
                log() << "Unhandled DBException: " << e.toString();
            } catch (const std::exception& e) {
                log() << "Unhandled std::exception in worker thread: " << e.what();
            } catch (...) {
                log() << "Unhandled non-exception in worker thread";
            }
            _is_done = true;
            _owner.taskDone(this);
        }
    }

    ThreadPool& _owner;
    TaskMailbox _task;
    std::atomic<bool> _is_done{true};
    platform::Thread _thread;  // last: it starts once the rest is built
};

bool TaskMailbox::tryStore(const TaskFunction& v) {
    if (_full)
        return false;
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    if (_full)
        return false;
    _value = v;
    _full = true;
    _changed.notify_all();
    return true;
}

bool TaskMailbox::tryFetch(TaskFunction& out) {
    if (!_full)
        return false;
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    if (!_full)
        return false;
    out = _value;
    _full = false;
    _changed.notify_all();
    return true;
}

void TaskMailbox::store(const TaskFunction& v) {
    std::unique_lock<std::recursive_mutex> guard(_mutex);
    while (!tryStore(v))
        _changed.wait(guard);
}

TaskFunction TaskMailbox::fetch() {
    std::unique_lock<std::recursive_mutex> guard(_mutex);
    TaskFunction out;
    while (!tryFetch(out))
        _changed.wait(guard);
    return out;
}

ThreadPool::ThreadPool(int nThreads) : _nThreads(nThreads) {
    mutex::Guard guard(_mutex);
    for (int i = 0; i < nThreads; ++i)
        _freeWorkers.push_front(new Worker(*this));
}

ThreadPool::~ThreadPool() {
    join();
    verify(_tasks.empty());
    verify(_freeWorkers.size() == (unsigned)_nThreads);
    while (!_freeWorkers.empty()) {
        delete _freeWorkers.front();
        _freeWorkers.pop_front();
    }
}

void ThreadPool::schedule(TaskFunction f) {
    // Refused here, on the caller's thread: queued, it would fail later on a
    // worker's thread, where nothing could catch it.
    verify(f != nullptr);
    mutex::Guard guard(_mutex);
    _pendingCount++;
    if (!_freeWorkers.empty()) {
        _freeWorkers.front()->giveTask(f);
        _freeWorkers.pop_front();
    } else {
        _tasks.push_back(std::move(f));
    }
}

void ThreadPool::join() {
    mutex::Guard guard(_mutex);
    while (_pendingCount != 0)
        _condition.wait(guard.underlying());
}

void ThreadPool::taskDone(Worker* worker) {
    mutex::Guard guard(_mutex);
    if (!_tasks.empty()) {
        worker->giveTask(_tasks.front());
        _tasks.pop_front();
    } else {
        _freeWorkers.push_front(worker);
    }
    _pendingCount--;
    if (_pendingCount == 0)
        _condition.notify_all();
}

}  // namespace telvo::threadpool
