// The readable form of the C++ runtime's mangled symbol and type names, for
// stack traces and messages that name a type. Safe from any thread; it
// allocates, so it is not for signal handlers.
#pragma once

#include <string>

namespace telvo::platform {

// The readable form of a mangled C++ symbol name; the name itself when it
// does not demangle.
std::string demangleSymbol(const char* mangled);

}  // namespace telvo::platform
