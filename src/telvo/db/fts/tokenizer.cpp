#include "telvo/db/fts/tokenizer.h"

#include <array>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace fts {

namespace {

// The class of every byte but the apostrophe, whose class depends on the
// language.
constexpr std::array<Token::Type, 256> kCharTypes = [] {
    std::array<Token::Type, 256> types{};
    for (auto& type : types)
        type = Token::TEXT;
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '})
        types[c] = Token::WHITESPACE;
    // The printable ASCII punctuation but the apostrophe and the underscore.
    for (int c = 33; c <= 126; ++c) {
        const bool punctuation = (c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
            (c >= 123);
        if (punctuation && c != '\'' && c != '_')
            types[c] = Token::DELIMITER;
    }
    return types;
}();

}  // namespace

Tokenizer::Tokenizer(const FTSLanguage* language, StringData str)
    : _raw(str.rawData(), str.size()),  // a text without a length is measured here, once
      _english(language->canonicalName() == "english") {
    skipWhitespace();
    _previousWhiteSpace = true;
}

Token Tokenizer::next() {
    if (_pos >= _raw.size())
        return Token(Token::END, StringData(), 0, false);

    const std::uint32_t start = _pos++;
    const Token::Type type = charType(_raw[start]);
    // Construction and every call leave _pos on a non-whitespace byte.
    invariant(type != Token::WHITESPACE);
    if (type == Token::TEXT) {
        while (_pos < _raw.size() && charType(_raw[_pos]) == Token::TEXT)
            ++_pos;
    }
    const Token token(type, StringData(_raw.rawData() + start, _pos - start), start,
                      _previousWhiteSpace);
    _previousWhiteSpace = skipWhitespace();
    return token;
}

bool Tokenizer::skipWhitespace() {
    const std::uint32_t start = _pos;
    while (_pos < _raw.size() && charType(_raw[_pos]) == Token::WHITESPACE)
        ++_pos;
    return _pos > start;
}

Token::Type Tokenizer::charType(char c) const {
    if (c == '\'')
        return _english ? Token::TEXT : Token::WHITESPACE;
    return kCharTypes[static_cast<unsigned char>(c)];
}

}  // namespace fts
}  // namespace telvo
