// HookSlot<Hook>: a hook object through which lower code tells a higher
// area what happened or asks it a question. Hook is a class whose virtual
// methods carry the behaviour of a process in which no higher area
// registered anything; the slot answers that default, which it owns, until
// an implementation is set. set hands back the implementation it replaces;
// the one still set when a slot ends is not deleted (the slots of hookSlot
// live to the end of the process).
//
// A higher area sets its implementation from a static object, so that it is
// in place before the entry point runs; tests may swap a stand-in in and put
// the previous one back (ScopedHook in hook_slot_test_support.h). The slot
// holds its implementation in a RegisteredHook and keeps that hook's thread
// contract: get and set are safe from any thread, a caller sees the default
// or one implementation whole, and the one that set hands back may still be
// in use by a thread that read it before, so whoever holds it keeps it alive
// until no thread can still be calling it.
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
