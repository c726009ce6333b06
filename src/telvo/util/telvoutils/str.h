// Prefix and suffix tests on texts, for C texts and std::strings alike. Pure;
// callable from any thread.
#pragma once

#include <string_view>

namespace telvo::telvoutils::str {

// True when text is at least as long as prefix and begins with it; an empty
// prefix is always found.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// True when the text's first byte is c.
inline bool startsWith(std::string_view text, char c) {
    return !text.empty() && text.front() == c;
}

// True when text is at least as long as suffix and ends with it.
inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace telvo::telvoutils::str
