// RegisteredHook<T>: the one implementation through which lower code calls
// up into a higher area, which registers it (usually from a static object
// before the entry point). T is a function pointer or a pointer to an object
// that outlives its registration. The hook starts as the given value (null by
// default) and may be swapped at any time: a caller sees either the old or
// the new value, and what the registering thread wrote before it set the hook.
// Safe from any thread; usable during static initialization when declared
// constinit.
#pragma once

#include <atomic>

namespace telvo {

template <class T>
class RegisteredHook {
public:
    constexpr RegisteredHook() : _value(nullptr) {}
    constexpr explicit RegisteredHook(T initial) : _value(initial) {}
    RegisteredHook(const RegisteredHook&) = delete;
    RegisteredHook& operator=(const RegisteredHook&) = delete;

    // Installs value and returns the one it replaces.
    T set(T value) {
        return _value.exchange(value, std::memory_order_acq_rel);
    }

    T get() const {
        return _value.load(std::memory_order_acquire);
    }

private:
    std::atomic<T> _value;
};

}  // namespace telvo
