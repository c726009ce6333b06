// The reader of extended JSON: fromjson turns the relaxed JSON that a shell
// user types into a BSON document. Besides strict JSON it takes single-quoted
// strings, bare field names, the literals undefined, NaN, Infinity and
// -Infinity, regular-expression literals, the objects whose first field name
// is reserved ({"$oid": ...}, {"$date": ...}, ... as the JSON writer of
// bson_json.h prints them) and the shell constructors (ObjectId("..."),
// Date(...), Timestamp(...), NumberLong(...), NumberInt(...), DBRef(...)).
//
// JsonParser is a recursive descent over one NUL-terminated text that
// appends straight into BSONObjBuilders; there is no intermediate tree.
// Objects and arrays nest at most kMaxNestingDepth levels deep, so that no
// text can exhaust the stack: deeper text fails like a syntax error. A syntax
// error is FailedToParse whose reason names the problem, the offset and a
// short stretch of the text around that offset (never the whole text, which
// may be a credentials document or a whole query).
//
// Each call of fromjson works on its own parser and builder and takes no
// lock: any number of threads may parse at once.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "telvo/bson/bson_depth.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// The document of the text, which owns its bytes. The text ends at its first
// NUL byte; an empty text gives the empty document. Only the top-level object
// is read: text after its closing brace is never examined, and *len (when
// given) receives the number of characters read. A parse failure throws
// MsgAssertionException 16619 "code <n>: <code name>: <reason>"; any other
// exception inside the reader becomes 17031 "caught exception from within
// JSON parser: " and its text.
BSONObj fromjson(const char* text, int* len = nullptr);
BSONObj fromjson(const std::string& text);

// One parse of one text. The parser only reads the text, which must outlive
// it and stay unchanged; its position only moves forward.
class JsonParser {
public:
    // Objects and arrays inside one another, the top-level object included.
    static constexpr int kMaxNestingDepth = BSONDepth::kMaxParsedDepth;

    // text is NUL-terminated; the input is the text up to that NUL.
    explicit JsonParser(const char* text);

    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;

    // Reads one object. As a value (subObject) it is appended under
    // fieldName: an embedded document, or the element of a special object.
    // At the top level its fields go straight into builder.
    Status object(StringData fieldName, BSONObjBuilder& builder, bool subObject = true);

    // The characters read so far.
    int offset() const {
        return static_cast<int>(_pos - _start);
    }

private:
    using Reader = bool (JsonParser::*)(StringData fieldName, BSONObjBuilder& builder);
    class CharSet;
    class NestingLevel;

    // Every reader below returns true when it has read its part, and false
    // when it has failed, after recording the failure in _error.
    bool readObject(StringData fieldName, BSONObjBuilder& builder, bool subObject);

    bool members(StringData firstName, BSONObjBuilder& builder);
    bool array(StringData fieldName, BSONObjBuilder& builder);
    bool value(StringData fieldName, BSONObjBuilder& builder);
    // The same, the value's first character at at, past the whitespace at
    // _pos.
    bool valueAt(StringData fieldName, BSONObjBuilder& builder, const char* at);
    // begin: the number's first character, past the whitespace at _pos.
    bool number(StringData fieldName, BSONObjBuilder& builder, const char* begin);

    // The text read into *out: a view of the input when it holds no escape,
    // else of *storage, which holds the decoded characters.
    bool fieldName(StringData* out, std::string* storage);
    bool quotedString(StringData* out, std::string* storage);
    // The same, its opening quote at _pos.
    bool quotedStringAtQuote(StringData* out, std::string* storage);
    bool scanChars(StringData* out, std::string* storage, const CharSet& terminators,
                   const CharSet* allowed);
    // The same, the characters from run up to _pos already passed as plain.
    bool scanCharsFrom(const char* run, StringData* out, std::string* storage,
                       const CharSet& terminators, const CharSet* allowed);
    // A failure to read a name counts as a different name.
    bool nextFieldIs(StringData expected);

    bool consumeToken(StringData token);
    bool seesToken(StringData token) const;
    // The literal forms, compared in line: their length is known without
    // measuring.
    template <std::size_t N>
    bool consumeToken(const char (&token)[N]) {
        const char* p = skipWhitespace(_pos);
        if (!startsWith<N - 1>(p, token))
            return false;
        _pos = p + (N - 1);
        return true;
    }
    template <std::size_t N>
    bool seesToken(const char (&token)[N]) const {
        return startsWith<N - 1>(skipWhitespace(_pos), token);
    }
    template <std::size_t Length>
    bool startsWith(const char* p, const char* token) const {
        // No token holds a NUL: the text's closing NUL at _end matches none.
        if constexpr (Length == 1)
            return *p == *token;
        else
            return static_cast<std::size_t>(_end - p) >= Length && std::memcmp(p, token, Length) == 0;
    }
    // p is at most _end: the text's closing NUL there ends the run.
    static const char* skipWhitespace(const char* p) {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        return p;
    }

    // FailedToParse: the message, the offset and the text around it.
    Status errorStatus(StringData message) const;
    // Records errorStatus(message) as the failure; false.
    bool fail(StringData message);
    // True for an OK status; any other is recorded as the failure: false.
    bool adopt(const Status& status);

    // The readers of the objects with a reserved first name, called after
    // that name; each appends one element under fieldName.
    bool oidObject(StringData fieldName, BSONObjBuilder& builder);
    bool binaryObject(StringData fieldName, BSONObjBuilder& builder);
    bool dateObject(StringData fieldName, BSONObjBuilder& builder);
    bool timestampObject(StringData fieldName, BSONObjBuilder& builder);
    bool regexObject(StringData fieldName, BSONObjBuilder& builder);
    bool dbRefObject(StringData fieldName, BSONObjBuilder& builder);
    bool undefinedObject(StringData fieldName, BSONObjBuilder& builder);
    bool numberLongObject(StringData fieldName, BSONObjBuilder& builder);
    static Reader specialObjectReader(StringData firstName);

    // The readers of the shell constructors, called after their keyword.
    bool newDate(StringData fieldName, BSONObjBuilder& builder);
    bool date(StringData fieldName, BSONObjBuilder& builder);
    bool timestamp(StringData fieldName, BSONObjBuilder& builder);
    bool objectId(StringData fieldName, BSONObjBuilder& builder);
    bool numberLong(StringData fieldName, BSONObjBuilder& builder);
    bool numberInt(StringData fieldName, BSONObjBuilder& builder);
    bool dbRef(StringData fieldName, BSONObjBuilder& builder);
    bool regex(StringData fieldName, BSONObjBuilder& builder);

    // Shared steps of the readers above.
    bool appendOid(StringData fieldName, BSONObjBuilder& builder, StringData hex);
    bool appendRegex(StringData fieldName, BSONObjBuilder& builder, StringData pattern,
                     StringData flags);
    bool dateMillis(unsigned long long* millis);
    bool timestampPart(bool seconds, unsigned* out);
    bool quotedLong(long long* out);
    template <class Integer>
    bool integerConstructor(StringData fieldName, BSONObjBuilder& builder, const char* outOfRange,
                            const char* noNumber);

    const char* const _start;
    const char* _pos;
    const char* const _end;
    int _depth = 0;
    // The decoded form of a string value holding escapes, reused from one
    // value to the next; each is appended before the next is read.
    std::string _valueStorage;
    // The failure of the last reader that returned false.
    Status _error = Status::OK();
};

}  // namespace telvo
