// Counter64: a 64-bit count that any thread may raise or read at any time;
// it starts at 0. Reads see some recent value, not a snapshot of several
// counters together.
#pragma once

#include <atomic>

namespace telvo {

class Counter64 {
public:
    void increment(unsigned long long n = 1) {
        _value.fetch_add(n, std::memory_order_relaxed);
    }

    long long get() const {
        return static_cast<long long>(_value.load(std::memory_order_relaxed));
    }

    operator long long() const {
        return get();
    }

private:
    std::atomic<unsigned long long> _value{0};
};

}  // namespace telvo
