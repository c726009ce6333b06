// The Tokenizer splits a text into words and punctuation for text search. It
// works byte by byte with a fixed table of ASCII classes: whitespace,
// delimiters (ASCII punctuation other than the apostrophe and the underscore,
// one byte per token) and text (everything else, every byte from 128 up
// included), so no character decoding takes place and every byte sequence is
// accepted. The apostrophe is text in "english" and whitespace in every other
// language.
//
// Ownership and threads: the tokenizer owns nothing and allocates nothing.
// The input and every token's data are slices of the caller's text, which
// must outlive them. Each caller makes its own tokenizer for one text and
// uses it on one thread.
//
//   Tokenizer tokenizer(language, text);
//   while (tokenizer.more()) {
//       Token token = tokenizer.next();
//       ...
//   }
#pragma once

#include <cstdint>

#include "telvo/db/fts/fts_language.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace fts {

struct Token {
    // WHITESPACE is only the class of whitespace bytes; no token has it.
    enum Type { WHITESPACE = 0, DELIMITER = 1, TEXT = 2, END = 3 };

    Token(Type type, StringData data, std::uint32_t offset, bool previousWhiteSpace)
        : type(type), data(data), offset(offset), previousWhiteSpace(previousWhiteSpace) {}

    bool ok() const {
        return type != END;
    }

    Type type;
    StringData data;         // the token's bytes within the input
    std::uint32_t offset;    // byte offset of the token's first byte
    bool previousWhiteSpace; // whitespace came directly before; true for the first token
};

class Tokenizer {
public:
    // A text given without a length ends at its first zero byte; with a
    // length, a zero byte is a text byte.
    Tokenizer(const FTSLanguage* language, StringData str);

    // True while bytes are left to read.
    bool more() const {
        return _pos < _raw.size();
    }

    // The next token; at the end, the end token (type END, empty data,
    // offset 0, previousWhiteSpace false) every time.
    Token next();

    // The class of one byte: WHITESPACE, DELIMITER or TEXT.
    Token::Type charType(char c) const;

private:
    // Advances over whitespace; true when it skipped any.
    bool skipWhitespace();

    std::uint32_t _pos = 0;
    bool _previousWhiteSpace = true;
    StringData _raw;
    bool _english;
};

}  // namespace fts
}  // namespace telvo
