// EmbeddedScripts: the script texts compiled into the program and the
// benchmark natives, as the scopes run and inject them. The area that holds
// them registers them once at start-up, before any scope is made; a slot
// left empty is skipped (a scope then starts without that script).
#pragma once

#include "telvo/scripting/engine.h"

namespace telvo {

struct EmbeddedScripts {
    // Run by every new scope, in this order.
    const JSFile* assertScript = nullptr;
    const JSFile* typesScript = nullptr;
    // Run by a connected scope, in this order: utils, utils_sh, db, the
    // connection class, mr, query, batch_api, collection.
    const JSFile* core[8] = {};
    // benchRun (also benchRunSync), benchStart and benchFinish.
    NativeFunction benchRun = nullptr;
    NativeFunction benchStart = nullptr;
    NativeFunction benchFinish = nullptr;
};

// The registered scripts (all empty when none were registered).
const EmbeddedScripts& embeddedScripts();
// Not safe while scopes are being made.
void setEmbeddedScripts(const EmbeddedScripts& scripts);

}  // namespace telvo
