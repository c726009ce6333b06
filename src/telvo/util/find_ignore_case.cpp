/*
 * Searches lower-cased copies and applies the offset to the original haystack, which relies on
 * lower-casing keeping each character's position.
 */
#include "telvo/util/find_ignore_case.h"

#include <string>

#include "telvo/foundation/text.h"

namespace telvo {

const char* findIgnoreCase(const char* haystack, const char* needle) {
    const std::string::size_type offset = toLowerCase(haystack).find(toLowerCase(needle));
    return offset == std::string::npos ? nullptr : haystack + offset;
}

}  // namespace telvo
