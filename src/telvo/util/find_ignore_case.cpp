#include "telvo/util/find_ignore_case.h"

#include <cctype>
#include <string>

namespace telvo {

namespace {

std::string lowerCased(const char* text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

}  // namespace

const char* findIgnoreCase(const char* haystack, const char* needle) {
    const std::string::size_type offset = lowerCased(haystack).find(lowerCased(needle));
    return offset == std::string::npos ? nullptr : haystack + offset;
}

}  // namespace telvo
