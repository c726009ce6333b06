// The hash of the bytes of a short key (a BSON element or a small
// document), for the indexes that find a key by its bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvo {

// A key's bytes are mostly a few words (type, name, a short value): they are
// mixed in eight at a time, the last word overlapping the one before it, and
// fewer than eight one at a time.
struct KeyBytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const;
};

}  // namespace telvo
