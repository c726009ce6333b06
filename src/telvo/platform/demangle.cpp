#include "telvo/platform/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace telvo::platform {

std::string demangleSymbol(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled)
        return mangled;
    return demangled.get();
}

}  // namespace telvo::platform
