// ProcessId: the operating system's id of a process, as object ids, status
// reports and the pid file carry it. A plain 32-bit value, copied freely.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "telvo/platform/process_id.h"

namespace telvo {

class ProcessId {
public:
    using NativeProcessId = platform::NativeProcessId;

    // The id of the running process.
    static ProcessId getCurrent();

    static ProcessId fromNative(NativeProcessId pid) {
        return ProcessId(static_cast<std::uint32_t>(pid));
    }

    NativeProcessId toNative() const {
        return static_cast<NativeProcessId>(_pid);
    }

    std::uint32_t asUInt32() const {
        return _pid;
    }

    // Widened without sign.
    long long asInt64() const {
        return static_cast<long long>(_pid);
    }

    // Unsigned decimal.
    std::string toString() const;

private:
    explicit ProcessId(std::uint32_t pid) : _pid(pid) {}

    std::uint32_t _pid;
};

std::ostream& operator<<(std::ostream& stream, ProcessId pid);

}  // namespace telvo
