#include "telvo/platform/shared_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace telvo::platform {

namespace {

// The loader's text for the failure just seen on this thread.
std::string sharedLibraryLoaderError(const std::string& fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : fallback;
}

// The folders the loader searches for the dependencies of the object behind
// `handle` (its RUNPATH, LD_LIBRARY_PATH, the system's folders), in order.
void appendSearchFolders(void* handle, std::vector<std::string>& folders) {
    Dl_serinfo size;
    if (!handle || dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) != 0)
        return;
    std::vector<char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *info = size;
    if (dlinfo(handle, RTLD_DI_SERINFO, info) != 0)
        return;
    for (unsigned i = 0; i < info->dls_cnt; ++i)
        folders.emplace_back(info->dls_serpath[i].dls_name);
}

// A bare name searched in the folders of the program and of the object that
// holds this code, for a process where the loader does not take the caller
// of dlopen to be this code (a runtime that interposes dlopen, such as the
// thread sanitizer's, makes itself the caller, and its search path lacks
// the program's RUNPATH). Null when no folder holds a library of that name
// that loads; the loader's reason for a file found that failed replaces
// *error.
void* openFromProgramFolders(const std::string& name, std::string* error) {
    std::vector<std::string> folders;
    if (void* program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)) {
        appendSearchFolders(program, folders);
        dlclose(program);
    }
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&appendSearchFolders), &self) != 0 && self.dli_fname) {
        if (void* holder = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
            appendSearchFolders(holder, folders);
            dlclose(holder);
        }
    }
    for (const std::string& folder : folders) {
        const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(path.c_str(), F_OK) != 0)
            continue;
        if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return handle;
        *error = sharedLibraryLoaderError(path + ": cannot be loaded");
        return nullptr;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::string& name, std::string* error) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = sharedLibraryLoaderError(name + ": cannot be loaded");
        if (name.find('/') == std::string::npos)
            handle = openFromProgramFolders(name, error);
        if (!handle)
            return nullptr;
        error->clear();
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
