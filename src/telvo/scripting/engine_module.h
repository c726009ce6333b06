// The V8 engine is a shared module of its own, "libtelvo_v8_engine.so",
// the one part of the program linked to V8's library (libnode). A program
// maps it, and V8 with it, only when it first makes an engine
// (ScriptEngine::setup); a program that runs no script never loads either.
//
// The module holds no copy of the program's libraries: it binds every one
// of its references to them to the program that loads it, which exports
// its symbols, so that each global of the program exists once. It is found
// by file name through the program's RUNPATH, which every program linked
// with the scripting library carries (the folder the build writes the
// module to).
//
// The module's one entry point is the C function kV8EngineEntryPoint: a
// new V8ScriptEngine, owned by the caller. Safe from any thread; the
// module, once loaded, stays for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "telvo/scripting/engine.h"

namespace telvo {

constexpr const char* kV8EngineModuleName = "libtelvo_v8_engine.so";
constexpr const char* kV8EngineEntryPoint = "telvoCreateV8ScriptEngine";

// Loads the module of that name or path and makes an engine through its
// entry point. User assertion FileNotOpen, naming the module, when it is
// missing, does not load, or lacks the entry point.
std::unique_ptr<ScriptEngine> makeScriptEngineFromModule(const std::string& moduleName = kV8EngineModuleName);

}  // namespace telvo

// The entry point, defined by the module.
extern "C" telvo::ScriptEngine* telvoCreateV8ScriptEngine();
