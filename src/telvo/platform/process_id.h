// The operating system's id of the running process. Safe from any thread.
#pragma once

namespace telvo::platform {

// The kernel's process id type (pid_t), always positive for a live process.
using NativeProcessId = int;

NativeProcessId currentProcessId();

}  // namespace telvo::platform
