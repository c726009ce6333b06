// DeadlineMonitor: one thread that kills the tasks whose deadline passed.
// A task (here a V8Scope) has a kill() callable from any thread. setDeadline
// and clearDeadline take only the monitor's mutex ("DeadlineMonitor"); the
// thread holds it while it kills, so the lock order is the monitor's mutex
// before whatever kill takes. Deadlines are milliseconds of the monotonic
// clock; a deadline expires once the clock has passed it.
#pragma once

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

    // Kills task once timeoutMs milliseconds have passed, unless cleared
    // first; replaces an earlier deadline of the same task.
    void setDeadline(Task* task, std::uint64_t timeoutMs) {
        const std::uint64_t deadline = nowMillis() + timeoutMs;
        mutex::Guard lk(_mutex);
        _tasks[task] = deadline;
        if (deadline < _nearestDeadline) {
            _nearestDeadline = deadline;
            _newDeadline.notify_one();
        }
    }

    // Whether the task had a deadline. The task's entry stays, without a
    // deadline, for its next setDeadline: a task that runs one script after
    // another allocates it once.
    bool clearDeadline(Task* task) {
        mutex::Guard lk(_mutex);
        auto found = _tasks.find(task);
        if (found == _tasks.end() || found->second == kNoDeadline)
            return false;
        found->second = kNoDeadline;
        return true;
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
            while (now <= _nearestDeadline && !_stopping) {
                if (_nearestDeadline == kNoDeadline)
                    _newDeadline.wait(lk.underlying());
                else
                    _newDeadline.wait_for(lk.underlying(), std::chrono::milliseconds(_nearestDeadline - now + 1));
                now = nowMillis();
            }
            if (_stopping)
                return;
            _nearestDeadline = kNoDeadline;
            // An entry without a deadline (kNoDeadline) never passes now.
            for (auto it = _tasks.begin(); it != _tasks.end();) {
                if (it->second < now) {
                    it->first->kill();
                    it = _tasks.erase(it);
                    continue;
                }
                if (it->second < _nearestDeadline)
                    _nearestDeadline = it->second;
                ++it;
            }
        }
    }

    std::unordered_map<Task*, std::uint64_t> _tasks;
    mutex _mutex{"DeadlineMonitor"};
    std::condition_variable _newDeadline;
    std::uint64_t _nearestDeadline = kNoDeadline;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace telvo
