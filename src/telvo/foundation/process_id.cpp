/*
 * Fetches the running process's id from the platform layer and writes ids as unsigned decimal
 * text.
 */
#include "telvo/foundation/process_id.h"

#include <ostream>

namespace telvo {

ProcessId ProcessId::getCurrent() {
    return fromNative(platform::currentProcessId());
}

std::string ProcessId::toString() const {
    return std::to_string(_pid);
}

std::ostream& operator<<(std::ostream& stream, ProcessId pid) {
    return stream << pid.asUInt32();
}

}  // namespace telvo
