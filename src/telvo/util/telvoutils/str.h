// Prefix and suffix tests on texts, for C texts and std::strings alike. The
// text tests themselves are StringData's; these forward to them. Pure;
// callable from any thread.
#pragma once

#include <string_view>

#include "telvo/foundation/string_data.h"

namespace telvo::telvoutils::str {

// The same bytes, borrowed.
inline StringData asStringData(std::string_view text) {
    return StringData(text.data(), text.size());
}

// True when text is at least as long as prefix and begins with it; an empty
// prefix is always found.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return asStringData(text).startsWith(asStringData(prefix));
}

// True when the text's first byte is c.
inline bool startsWith(std::string_view text, char c) {
    return !text.empty() && text.front() == c;
}

// True when text is at least as long as suffix and ends with it.
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return asStringData(text).endsWith(asStringData(suffix));
}

}  // namespace telvo::telvoutils::str
