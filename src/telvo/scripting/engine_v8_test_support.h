// Test support: the one V8 engine of a test process and new scopes of it.
// The engine's monitor thread ends at exit. For tests only.
#pragma once

#include <memory>

#include "telvo/scripting/engine_v8.h"

namespace telvo::unittest {

inline V8ScriptEngine& v8TestEngine() {
    static V8ScriptEngine engine;
    return engine;
}

inline std::unique_ptr<V8Scope> newTestV8Scope() {
    return std::make_unique<V8Scope>(&v8TestEngine());
}

}  // namespace telvo::unittest
