// ChunkVersion: the version of a sharded collection's chunk layout, a major
// and a minor counter (the high and low halves of one 64-bit number) and the
// epoch id of the collection's incarnation. A plain value, copied freely.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/bson/oid.h"

namespace telvo {

class ChunkVersion {
public:
    ChunkVersion() = default;
    ChunkVersion(int major, int minor, const OID& epoch)
        : _combined((static_cast<std::uint64_t>(static_cast<std::uint32_t>(major)) << 32) |
                    static_cast<std::uint32_t>(minor)),
          _epoch(epoch) {}

    int majorVersion() const {
        return static_cast<int>(_combined >> 32);
    }
    int minorVersion() const {
        return static_cast<int>(_combined & 0xffffffffu);
    }
    std::uint64_t toLong() const {
        return _combined;
    }
    const OID& epoch() const {
        return _epoch;
    }

    // "<major>|<minor>||<epoch as 24 hex digits>".
    std::string toString() const {
        return std::to_string(majorVersion()) + '|' + std::to_string(minorVersion()) + "||" +
            _epoch.toString();
    }

private:
    std::uint64_t _combined = 0;
    OID _epoch;
};

}  // namespace telvo
