// PcreRegex: one regular expression compiled by PCRE, owned by the object
// that compiled it, for the matcher's $regex and every other caller that
// tests text against a pattern given from outside.
//
// A pattern compiles in UTF-8 mode with the options its option letters ask
// for ("i" caseless, "m" multiline, "s" dot-all, "x" extended; any other
// letter is ignored) and the library's defaults otherwise. Testing a subject
// is an unanchored search: the pattern may match anywhere in it. A subject
// that is not valid UTF-8 does not match.
//
// A compiled pattern is read-only: partialMatch may run on any number of
// threads at once. Objects move but do not copy.
#pragma once

#include <cstddef>

#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

struct real_pcre;

namespace telvo {

class PcreRegex {
public:
    // The longest pattern, in bytes, that compile accepts.
    static constexpr std::size_t kMaxPatternBytes = 32764;

    // PCRE option bits: UTF-8 mode always, plus one bit per known letter.
    static int optionsFromFlags(StringData flags);

    // A pattern longer than kMaxPatternBytes: BadValue "Regular expression
    // is too long". A pattern with a zero byte (PCRE would read only the
    // text before it) or one PCRE refuses: BadValue with PCRE's error text
    // and the offset it names.
    static StatusWith<PcreRegex> compile(StringData pattern, StringData flags);

    // An object that holds no pattern and matches nothing.
    PcreRegex() = default;
    PcreRegex(PcreRegex&& other) noexcept;
    PcreRegex& operator=(PcreRegex&& other) noexcept;
    PcreRegex(const PcreRegex&) = delete;
    PcreRegex& operator=(const PcreRegex&) = delete;
    ~PcreRegex();

    // The pattern matches somewhere in subject. Invalid UTF-8, a subject
    // longer than PCRE can take, or a search PCRE gives up on (its match
    // limit): no match.
    bool partialMatch(StringData subject) const;

private:
    explicit PcreRegex(real_pcre* compiled) : _compiled(compiled) {}

    real_pcre* _compiled = nullptr;
};

}  // namespace telvo
