// DeadlineMonitor: one thread that kills the tasks whose deadline passed.
// A task (here a V8Scope) has a kill() callable from any thread. A task's
// deadline lives in its entry, made at its first deadline and kept until
// forget; the monitor's mutex ("DeadlineMonitor") guards the set of entries,
// and the thread holds it while it kills, so the lock order is the monitor's
// mutex before whatever kill takes. The task's own thread may set and clear
// its deadline through its entry (entryFor) without the mutex, as long as
// the deadline is no earlier than the one the monitor waits for and the
// monitor did not take it. Deadlines are milliseconds of the monotonic
// clock; a deadline expires once the clock has passed it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <thread>
#include <unordered_map>

#include "telvo/foundation/mutex.h"

namespace telvo {

template <typename Task>
class DeadlineMonitor {
public:
    DeadlineMonitor() : _thread([this] { monitorLoop(); }) {}

    DeadlineMonitor(const DeadlineMonitor&) = delete;
    DeadlineMonitor& operator=(const DeadlineMonitor&) = delete;

    ~DeadlineMonitor() {
        {
            mutex::Guard lk(_mutex);
            _stopping = true;
        }
        _newDeadline.notify_all();
        _thread.join();
    }

    // A task's deadline, kNoDeadline for none.
    using Entry = std::atomic<std::uint64_t>;

    // The entry of task, made without a deadline at the first call; it
    // stays valid until forget(task).
    Entry& entryFor(Task* task) {
        mutex::Guard lk(_mutex);
        return _tasks.try_emplace(task, kNoDeadline).first->second;
    }

    // Kills task once timeoutMs milliseconds have passed, unless cleared
    // first; replaces an earlier deadline of the same task.
    void setDeadline(Task* task, std::uint64_t timeoutMs) {
        setDeadline(entryFor(task), timeoutMs);
    }
    // The same through the task's entry, on the task's own thread.
    void setDeadline(Entry& entry, std::uint64_t timeoutMs) {
        const std::uint64_t deadline = nowMillis() + timeoutMs;
        entry.store(deadline);
        // The monitor reads every entry when it wakes for its nearest
        // deadline, and sets that deadline aside before it reads them: a
        // deadline no earlier than the one read here is met without a word.
        if (deadline >= _nearestDeadline.load())
            return;
        mutex::Guard lk(_mutex);
        if (deadline < _nearestDeadline.load()) {
            _nearestDeadline.store(deadline);
            _newDeadline.notify_one();
        }
    }

    // Whether the task had a deadline. The task's entry stays, without a
    // deadline, for its next setDeadline: a task that runs one script after
    // another makes it once.
    bool clearDeadline(Task* task) {
        Entry* entry = nullptr;
        {
            mutex::Guard lk(_mutex);
            auto found = _tasks.find(task);
            if (found == _tasks.end())
                return false;
            entry = &found->second;
        }
        return clearDeadline(*entry);
    }
    // The same through the task's entry, on the task's own thread. A
    // deadline the monitor took comes back only once its kill is done, as
    // the monitor kills holding its mutex.
    bool clearDeadline(Entry& entry) {
        if (entry.exchange(kNoDeadline) != kNoDeadline)
            return true;
        mutex::Guard lk(_mutex);
        return false;
    }

    // Drops the task's entry, deadline and all; called before the task goes.
    void forget(Task* task) {
        mutex::Guard lk(_mutex);
        _tasks.erase(task);
    }

    // The monotonic clock in milliseconds.
    static std::uint64_t nowMillis() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

    void monitorLoop() {
        mutex::Guard lk(_mutex);
        while (!_stopping) {
            std::uint64_t now = nowMillis();
            while (now <= _nearestDeadline.load() && !_stopping) {
                const std::uint64_t nearest = _nearestDeadline.load();
                if (nearest == kNoDeadline)
                    _newDeadline.wait(lk.underlying());
                else
                    _newDeadline.wait_for(lk.underlying(), std::chrono::milliseconds(nearest - now + 1));
                now = nowMillis();
            }
            if (_stopping)
                return;
            // Set aside before the entries are read: a task that reads it
            // meanwhile takes the mutex, and so waits for the new one.
            _nearestDeadline.store(kNoDeadline);
            std::uint64_t nearest = kNoDeadline;
            // An entry without a deadline (kNoDeadline) never passes now. A
            // deadline the task replaced or cleared since it was read is
            // not the one that passed.
            for (auto& [task, entry] : _tasks) {
                std::uint64_t deadline = entry.load();
                if (deadline < now && entry.compare_exchange_strong(deadline, kNoDeadline)) {
                    task->kill();
                    continue;
                }
                if (deadline < nearest)
                    nearest = deadline;
            }
            _nearestDeadline.store(nearest);
        }
    }

    std::unordered_map<Task*, Entry> _tasks;
    mutex _mutex{"DeadlineMonitor"};
    std::condition_variable _newDeadline;
    // The deadline the monitor waits for; written under _mutex, read by
    // setDeadline without it.
    std::atomic<std::uint64_t> _nearestDeadline{kNoDeadline};
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace telvo
