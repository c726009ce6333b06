// shellDoc: a document written in the shell manner, { a: [ 1, 2 ], b: null },
// for tests that state many small documents as a table. It reads objects,
// arrays, quoted or bare field names, whole numbers (NumberInt),
// NumberLong(n), decimals (double), quoted strings, true, false, null,
// undefined, MinKey and MaxKey; anything else fails the test at once. For
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo::unittest {

// Parses the text by recursive descent in one forward pass, with _pos as the cursor all the
// methods share. document() reads the outer object, and each nested object or array fills a
// builder of its own, which is then appended to its parent under the field's name. The first
// mistake throws std::invalid_argument with the position reached, so no partial document is
// returned. The cursor is never rewound, so a reader serves for one call of document().
class ShellDocumentReader {
public:
    explicit ShellDocumentReader(const std::string& text) : _text(text) {}

    BSONObj document() {
        BSONObjBuilder b;
        readObjectInto(b);
        skipBlanks();
        // Only blanks may follow the closing brace: "{a: 1} x" is refused here.
        if (_pos != _text.size())
            fail("text after the document");
        return b.obj();
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("shellDoc: " + what + " at " + std::to_string(_pos) + " in " + _text);
    }

    void skipBlanks() {
        // The cast matters: isspace is undefined for a negative char, which a byte above 127 can
        // be.
        while (_pos < _text.size() && std::isspace(static_cast<unsigned char>(_text[_pos])))
            ++_pos;
    }

    // Blanks are consumed even when the character does not match, so a failed take can still move
    // the cursor, but only to the next token.
    bool take(char c) {
        skipBlanks();
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c))
            fail(std::string("expected '") + c + "'");
    }

    // Gives an empty string, not an error, when no word character comes next; a value read this
    // way is refused later by readScalarInto. Signs and dots belong to a word, so "-1.5e+3" and
    // the bare name "a.b" each come out whole.
    std::string word() {
        skipBlanks();
        const size_t start = _pos;
        while (_pos < _text.size() &&
               (std::isalnum(static_cast<unsigned char>(_text[_pos])) || _text[_pos] == '_' || _text[_pos] == '.' ||
                _text[_pos] == '$' || _text[_pos] == '-' || _text[_pos] == '+'))
            ++_pos;
        return _text.substr(start, _pos - start);
    }

    // The caller has already seen a quote at the cursor. The string runs to the next quote of the
    // same kind; a backslash is kept as an ordinary character.
    std::string quoted() {
        skipBlanks();
        const char quote = _text[_pos++];
        const size_t end = _text.find(quote, _pos);
        if (end == std::string::npos)
            fail("unterminated string");
        std::string s = _text.substr(_pos, end - _pos);
        _pos = end + 1;
        return s;
    }

    bool atQuote() {
        skipBlanks();
        return _pos < _text.size() && (_text[_pos] == '"' || _text[_pos] == '\'');
    }

    void readObjectInto(BSONObjBuilder& b) {
        expect('{');
        if (take('}'))
            return;
        // A comma promises another field: "{a: 1,}" reads an empty name and then fails for want of
        // ':'.
        do {
            const std::string name = atQuote() ? quoted() : word();
            expect(':');
            readValueInto(b, name);
        } while (take(','));
        expect('}');
    }

    void readArrayInto(BSONObjBuilder& b) {
        expect('[');
        if (take(']'))
            return;
        // Elements are named by their position, as BSON arrays require: "[5, 6]" becomes "0": 5,
        // "1": 6.
        int index = 0;
        do {
            readValueInto(b, std::to_string(index++));
        } while (take(','));
        expect(']');
    }

    void readValueInto(BSONObjBuilder& b, const std::string& name) {
        skipBlanks();
        if (_pos >= _text.size())
            fail("missing value");
        const char c = _text[_pos];
        if (c == '{') {
            BSONObjBuilder sub;
            readObjectInto(sub);
            b.append(name, sub.obj());
        } else if (c == '[') {
            BSONObjBuilder sub;
            readArrayInto(sub);
            b.appendArray(name, sub.obj());
        } else if (c == '"' || c == '\'') {
            b.append(name, quoted());
        } else {
            readScalarInto(b, name, word());
        }
    }

    // The fixed words are tested before the numbers, since "true" and "undefined" contain an 'e'
    // and would otherwise be taken for decimals. The spelling picks the number's type: 7 is an
    // int, 7.0 and 1e3 are doubles. The number must use up the whole word, so "12ab" is refused.
    void readScalarInto(BSONObjBuilder& b, const std::string& name, const std::string& w) {
        if (w == "null") {
            b.appendNull(name);
        } else if (w == "undefined") {
            b.appendUndefined(name);
        } else if (w == "true" || w == "false") {
            b.append(name, w == "true");
        } else if (w == "MinKey") {
            b.appendMinKey(name);
        } else if (w == "MaxKey") {
            b.appendMaxKey(name);
        } else if (w == "NumberLong") {
            expect('(');
            const std::string digits = word();
            expect(')');
            b.append(name, std::strtoll(digits.c_str(), nullptr, 10));
        } else if (!w.empty() && w.find_first_of(".eE") == std::string::npos) {
            char* end = nullptr;
            const long value = std::strtol(w.c_str(), &end, 10);
            if (*end != '\0')
                fail("bad number " + w);
            b.append(name, static_cast<int>(value));
        } else if (!w.empty()) {
            char* end = nullptr;
            const double value = std::strtod(w.c_str(), &end);
            if (*end != '\0')
                fail("bad value " + w);
            b.append(name, value);
        } else {
            fail("missing value");
        }
    }

    const std::string _text;
    size_t _pos = 0;
};

inline BSONObj shellDoc(const std::string& text) {
    return ShellDocumentReader(text).document();
}

}  // namespace telvo::unittest
