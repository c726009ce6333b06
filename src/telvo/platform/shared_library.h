// SharedLibrary: a shared library opened into the running program, and the
// addresses of the symbols it exports. A library once opened stays in the
// process until it ends, whatever becomes of the handle: the objects and
// threads it made may outlive every handle, so it is never unloaded.
//
// A bare file name (no '/') is searched as the dynamic loader searches for
// the program: its RUNPATH, then LD_LIBRARY_PATH and the system's folders;
// a name with a '/' is a path. Every symbol the library needs is bound when
// it opens, so that a symbol the program lacks fails the open, not a later
// call. Safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace telvo::platform {

class SharedLibrary {
public:
    // The library, or null and the loader's reason (which names the file)
    // in *error.
    static std::unique_ptr<SharedLibrary> open(const std::string& name, std::string* error);

    // Whether a library of that file name or path is in the process now;
    // never loads it.
    static bool isLoaded(const std::string& name);

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of the exported symbol of that (mangled) name, or null
    // and the reason in *error.
    void* findSymbol(const char* symbolName, std::string* error) const;

    const std::string& name() const {
        return _name;
    }

private:
    SharedLibrary(std::string name, void* handle) : _name(std::move(name)), _handle(handle) {}

    std::string _name;
    void* _handle;
};

}  // namespace telvo::platform
