// ScopedHook<Hook, Stand>: installs a Stand (a class derived from Hook,
// made from the given arguments) as the hook's implementation for the
// lifetime of the object, and puts the previous implementation back at its
// end. The stand stays reachable through -> for the test to inspect. For
// tests only. The stand is deleted when the object ends, so every thread
// that may call the hook is stopped before then.
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/hook_slot.h"

namespace telvo::unittest {

template <class Hook, class Stand>
class ScopedHook {
public:
    template <class... Args>
    explicit ScopedHook(Args&&... args) {
        auto stand = std::make_unique<Stand>(std::forward<Args>(args)...);
        _stand = stand.get();
        _previous = hookSlot<Hook>().set(std::move(stand));
    }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
    ~ScopedHook() {
        hookSlot<Hook>().set(std::move(_previous));
    }

    Stand* operator->() const {
        return _stand;
    }

private:
    Stand* _stand = nullptr;
    std::unique_ptr<Hook> _previous;
};

}  // namespace telvo::unittest
