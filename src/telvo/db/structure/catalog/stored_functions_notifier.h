// The notice that the stored functions of some database ("<db>.system.js")
// are about to change, for whoever caches them: the script engine registers
// its handler once at start-up, from a static object. The check that lets a
// client write a system namespace notifies, and so does the cloner when it
// is to copy a database's stored functions; the writes themselves reach the
// engine as write listener reports (catalog/write_listeners.h). With no
// handler registered a notice does nothing.
//
// Registering and notifying are safe from any thread.
#pragma once

#include "telvo/foundation/registered_hook.h"

namespace telvo {

using StoredFunctionsChangedHandler = void (*)();

namespace stored_functions_detail {
inline constinit RegisteredHook<StoredFunctionsChangedHandler> handler;
}  // namespace stored_functions_detail

// Installs handler (null: none) and returns the one it replaces.
inline StoredFunctionsChangedHandler setStoredFunctionsChangedHandler(StoredFunctionsChangedHandler handler) {
    return stored_functions_detail::handler.set(handler);
}

inline void notifyStoredFunctionsChanged() {
    if (const StoredFunctionsChangedHandler handler = stored_functions_detail::handler.get())
        handler();
}

}  // namespace telvo
