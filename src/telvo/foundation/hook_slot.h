// HookSlot<Hook>: the one implementation of a hook that lower code calls to
// tell a higher area what happened or to ask it a question. Hook is a class
// whose virtual methods carry the behaviour of a process in which no higher
// area registered anything; the slot answers that default until an
// implementation is set.
//
// A higher area sets its implementation once, from a static object, before
// any database opens; tests may swap one in and put the previous one back.
// A caller sees the default or an implementation, whole; the one that set
// returns stays alive with whoever holds it.
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/registered_hook.h"

namespace telvo {

template <class Hook>
class HookSlot {
public:
    Hook& get() {
        Hook* const registered = _registered.get();
        return registered ? *registered : _default;
    }

    // Installs hook (null: the default again) and returns the one it
    // replaces, null where that was the default.
    std::unique_ptr<Hook> set(std::unique_ptr<Hook> hook) {
        return std::unique_ptr<Hook>(_registered.set(hook.release()));
    }

private:
    Hook _default;
    RegisteredHook<Hook*> _registered;
};

// The slot of one hook, made on first use, so that a static registration in
// any translation unit finds it constructed; it lives to the end of the
// process.
template <class Hook>
HookSlot<Hook>& hookSlot() {
    static HookSlot<Hook>* const slot = new HookSlot<Hook>;
    return *slot;
}

}  // namespace telvo
