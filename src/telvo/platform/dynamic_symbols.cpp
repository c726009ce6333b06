#include "telvo/platform/dynamic_symbols.h"

#include <dlfcn.h>

namespace telvo::platform {

bool programExportsSymbol(const char* mangledName) {
    return dlsym(RTLD_DEFAULT, mangledName) != nullptr;
}

}  // namespace telvo::platform
