#include "telvo/platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace telvo::platform {

namespace {

// The loader's text for the failure just seen on this thread.
std::string sharedLibraryLoaderError(const std::string& fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : fallback;
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::string& name, std::string* error) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = sharedLibraryLoaderError(name + ": cannot be loaded");
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(name, handle));
}

bool SharedLibrary::isLoaded(const std::string& name) {
    // RTLD_NOLOAD only looks; the reference it takes on a loaded library is
    // given back at once.
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

void* SharedLibrary::findSymbol(const char* symbolName, std::string* error) const {
    dlerror();
    void* address = dlsym(_handle, symbolName);
    if (!address)
        *error = sharedLibraryLoaderError(_name + ": undefined symbol: " + symbolName);
    return address;
}

}  // namespace telvo::platform
