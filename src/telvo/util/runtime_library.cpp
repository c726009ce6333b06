/*
 * Opens shared libraries and looks up their symbols, turning a null result into a user assertion
 * that carries the loader's reason.
 */
#include "telvo/util/runtime_library.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

std::unique_ptr<platform::SharedLibrary> openRuntimeLibrary(const std::string& role, const std::string& name) {
    std::string error;
    std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::open(name, &error);
    if (!library)
        uassertFailed(ErrorCode::FileNotOpen, "cannot load " + role + " " + name + ": " + error);
    // Not null here, so the caller, who now owns the library, needs no check.
    return library;
}

void* findRuntimeLibrarySymbol(const platform::SharedLibrary& library, const std::string& role, const char* symbol) {
    std::string error;
    // A symbol that resolves to a null address counts as missing too.
    void* const address = library.findSymbol(symbol, &error);
    if (!address)
        uassertFailed(ErrorCode::FileNotOpen,
                      role + " " + library.name() + " lacks " + symbol + ": " + error);
    return address;
}

}  // namespace telvo
