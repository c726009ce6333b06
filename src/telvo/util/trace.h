// Trace: the process-wide registry of named trace levels, which any component
// may set and query to turn on its own diagnostics. An absent name has level
// 0, and setting a name to 0 removes it, so the registry never holds a 0.
//
// The registry is created before the entry point runs and lives until exit.
// Any thread may call both operations: readers share the registry's lock
// ("Trace"), setLevel takes it exclusively.
#pragma once

#include <string>

namespace telvo {

class Trace {
public:
    static void setLevel(const std::string& name, unsigned level);
    static unsigned getLevel(const std::string& name);
};

}  // namespace telvo
