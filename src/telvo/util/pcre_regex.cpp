#include "telvo/util/pcre_regex.h"

#include <pcre.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace telvo {

int PcreRegex::optionsFromFlags(StringData flags) {
    int options = PCRE_UTF8;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        switch (flags[i]) {
            case 'i': options |= PCRE_CASELESS; break;
            case 'm': options |= PCRE_MULTILINE; break;
            case 's': options |= PCRE_DOTALL; break;
            case 'x': options |= PCRE_EXTENDED; break;
            default: break;
        }
    }
    return options;
}

StatusWith<PcreRegex> PcreRegex::compile(StringData pattern, StringData flags) {
    if (pattern.size() > kMaxPatternBytes)
        return StatusWith<PcreRegex>(ErrorCode::BadValue, "Regular expression is too long");
    const std::string text = pattern.toString();
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return StatusWith<PcreRegex>(ErrorCode::BadValue,
                                     "Regular expression cannot contain an embedded null byte");
    }
    const char* error = nullptr;
    int errorOffset = 0;
    pcre* const compiled = pcre_compile(text.c_str(), optionsFromFlags(flags), &error, &errorOffset, nullptr);
    if (compiled == nullptr) {
        return StatusWith<PcreRegex>(ErrorCode::BadValue, std::string("Regular expression is invalid: ") +
                                                              (error ? error : "unknown error") + " at offset " +
                                                              std::to_string(errorOffset));
    }
    return StatusWith<PcreRegex>(PcreRegex(compiled));
}

PcreRegex::PcreRegex(PcreRegex&& other) noexcept : _compiled(std::exchange(other._compiled, nullptr)) {}

PcreRegex& PcreRegex::operator=(PcreRegex&& other) noexcept {
    if (this != &other) {
        if (_compiled)
            pcre_free(_compiled);
        _compiled = std::exchange(other._compiled, nullptr);
    }
    return *this;
}

PcreRegex::~PcreRegex() {
    if (_compiled)
        pcre_free(_compiled);
}

bool PcreRegex::partialMatch(StringData subject) const {
    if (_compiled == nullptr || subject.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // No capture offsets are asked for: only whether there is a match.
    const int result = pcre_exec(_compiled, nullptr, subject.rawData() ? subject.rawData() : "",
                                 static_cast<int>(subject.size()), 0, 0, nullptr, 0);
    return result >= 0;
}

}  // namespace telvo
