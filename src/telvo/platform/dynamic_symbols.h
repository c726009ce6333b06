// Lookups in the running program's dynamic symbol table: the functions the
// program image exports to the outside. Safe from any thread.
#pragma once

namespace telvo::platform {

// True when the program or a library it loaded exports a symbol of that
// (mangled) name.
bool programExportsSymbol(const char* mangledName);

}  // namespace telvo::platform
