/*
 * Wraps getpid, with a compile-time check tying the header's plain int to pid_t.
 */
#include "telvo/platform/process_id.h"

#include <sys/types.h>
#include <unistd.h>

#include <type_traits>

namespace telvo::platform {

static_assert(std::is_same_v<pid_t, NativeProcessId>);

NativeProcessId currentProcessId() {
    return getpid();
}

}  // namespace telvo::platform
