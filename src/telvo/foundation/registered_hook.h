// RegisteredHook<T>: the one implementation through which lower code calls
// up into a higher area, which registers it (usually from a static object
// before the entry point). T is a function pointer or a pointer to an object.
// The hook starts as the given value (null by default); usable during static
// initialization when declared constinit.
//
// Thread contract, shared by every hook built on this one (HookSlot
// included): setting and reading are safe from any thread at any time. A
// reader sees the old value or the new one, never a mix, together with what
// the registering thread wrote before it set the hook. A reader may still be
// calling through the value it read after a later set has returned, so a
// replaced value must stay valid until no thread can be using it: an object
// registered from a static lives to the end of the process, and a test that
// swaps a stand-in for the duration of a test frees it only once no other
// thread can still be calling the hook.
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
