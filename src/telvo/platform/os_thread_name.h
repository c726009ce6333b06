// The operating system's own name for the calling thread, the one debuggers,
// `ps -L` and /proc show. It is separate from the library's thread name and
// shorter: Linux keeps at most 15 bytes, so longer names are cut. Each call
// touches only the calling thread.
#pragma once

#include <cstddef>
#include <string>

namespace telvo::platform {

// The most bytes of a thread name that the kernel keeps (without the
// terminating zero).
constexpr std::size_t kOsThreadNameMaxBytes = 15;

// Sets the calling thread's OS name to the first kOsThreadNameMaxBytes bytes
// of the given C string. Best effort: a refusal by the system is ignored,
// since the name only helps a person attaching a debugger.
void setOsThreadName(const char* name);

// The calling thread's OS name, empty if the system does not report it.
std::string getOsThreadName();

}  // namespace telvo::platform
