// A shared library that a part of the program opens when it first needs it
// rather than at start (the script engine's module, the stemmer library),
// with each failure a user assertion FileNotOpen that says what the library
// serves and names its file. Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "telvo/platform/shared_library.h"

namespace telvo {

// role says what the library serves ("the stemmer library"); the message is
// "cannot load <role> <name>: <the loader's reason>".
std::unique_ptr<platform::SharedLibrary> openRuntimeLibrary(const std::string& role, const std::string& name);

// The address of the symbol; the message when it is missing is
// "<role> <name> lacks <symbol>: <the loader's reason>".
void* findRuntimeLibrarySymbol(const platform::SharedLibrary& library, const std::string& role, const char* symbol);

}  // namespace telvo
