// Bounded waits for tests that watch another thread: each returns whether
// what it waits for happened within the limit, so that a fault fails the
// test instead of hanging it, and a slow machine only makes a passing test
// take longer. For tests only; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace telvo::unittest {

using namespace std::chrono_literals;

// Long enough that what must happen does, even on a loaded machine; a test
// only waits this long when it is failing.
constexpr std::chrono::milliseconds kBoundedWait = 10s;

// The longest gap between two tries of waitUntilPaced's condition in the
// wait's first second, and after it.
constexpr std::chrono::milliseconds kLongestPollGap = 10ms;
constexpr std::chrono::milliseconds kLongestPollGapAfterASecond = 50ms;

namespace detail {

// Tries condition until it holds or the limit passes; the gaps between
// tries start at 1 ms and double, up to firstSecondGap during the wait's
// first second and up to laterGap after it.
template <typename Condition>
bool pollUntil(Condition& condition, std::chrono::milliseconds limit, std::chrono::milliseconds firstSecondGap,
               std::chrono::milliseconds laterGap) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    std::chrono::milliseconds gap = std::min<std::chrono::milliseconds>(1ms, firstSecondGap);
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return condition();
        std::this_thread::sleep_for(gap);
        gap = std::min(2 * gap, now - start < 1s ? firstSecondGap : laterGap);
    }
    return true;
}

}  // namespace detail

// Whether condition became true within the limit, for a condition that asks
// another process (a command sent to a server at each try). The first tries
// are 1 ms apart, so that what holds at once is seen at once; the gaps then
// double up to longestGap, so that a wait of seconds costs the two processes
// a hundred round trips a second rather than a thousand. A wait still going
// after a second (an election, a member catching up) is tried every 50 ms
// at most: each try costs a command in both processes, and a few tens of
// milliseconds are nothing beside what it waits for.
template <typename Condition>
bool waitUntilPaced(Condition condition, std::chrono::milliseconds limit = kBoundedWait,
                    std::chrono::milliseconds longestGap = kLongestPollGap) {
    return detail::pollUntil(condition, limit, longestGap, std::max(longestGap, kLongestPollGapAfterASecond));
}

// Whether condition became true within the limit. For states that another
// thread reaches without a signal to wait on (a request queued, a flag
// cleared); condition is polled every millisecond, so it must be cheap and
// safe to call from this thread.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = kBoundedWait) {
    return detail::pollUntil(condition, limit, 1ms, 1ms);
}

// Whether call, run on a thread of its own, returned within the limit. A call
// that does not return is left running on its detached thread, so it must
// own everything it uses (capture by value).
inline bool returnsWithin(std::function<void()> call, std::chrono::milliseconds limit = kBoundedWait) {
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread([call = std::move(call), returned] {
        call();
        returned->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

// Ends the process with exit code 2, naming what, unless it is destroyed
// within the limit: in a child process (expect_in_child.h), a body whose
// fault is a hang fails its test instead of hanging it.
class EndsWithin {
public:
    EndsWithin(std::string what, std::chrono::seconds limit)
        : _watch([this, what = std::move(what), limit] {
              std::unique_lock<std::mutex> lk(_mutex);
              if (!_ended.wait_for(lk, limit, [this] { return _done; })) {
                  std::fprintf(stderr, "%s did not end within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(2);
              }
          }) {}
    EndsWithin(const EndsWithin&) = delete;
    EndsWithin& operator=(const EndsWithin&) = delete;
    ~EndsWithin() {
        {
            std::lock_guard<std::mutex> lk(_mutex);
            _done = true;
        }
        _ended.notify_all();
        _watch.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _ended;
    bool _done = false;
    std::thread _watch;
};

}  // namespace telvo::unittest
