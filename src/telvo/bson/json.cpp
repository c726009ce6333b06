/*
 * Reads a relaxed form of JSON by recursive descent and appends each value to a BSONObjBuilder as
 * soon as it is read, with no tree in between. fromjson makes the parser and calls object, which
 * starts readObject; from there members, array and value call one another for nested content. The
 * readers share the cursor _pos, moved past whatever has been accepted, and _error, which fail or
 * adopt fills in before false is passed back up. The first name of a nested object, or a keyword
 * such as ObjectId, picks a special reader through a member function pointer. The text must end in
 * a NUL: the scans read *_pos at _end and rely on that byte to stop them.
 */
#include "telvo/bson/json.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/base64.h"
#include "telvo/foundation/hex.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

// A set of bytes, tested in one look-up.
class JsonParser::CharSet {
public:
    // The loop ends at the NUL of chars, so a set built this way does not hold NUL itself. The
    // cast keeps bytes from 0x80 up from becoming negative indices where char is signed.
    constexpr explicit CharSet(const char* chars) : _member() {
        for (; *chars; ++chars)
            _member[static_cast<unsigned char>(*chars)] = true;
    }
    // The bytes of chars and the control characters (NUL included).
    static constexpr CharSet withControlCharacters(const char* chars) {
        CharSet set(chars);
        // Marks 0x00 to 0x1F. Having NUL among them lets a loop without a bounds test halt at the
        // input's closing NUL.
        for (int c = 0; c < 0x20; ++c)
            set._member[c] = true;
        return set;
    }
    constexpr bool contains(char c) const {
        return _member[static_cast<unsigned char>(c)];
    }

private:
    bool _member[256];
};

// One level of objects or arrays, counted for the length of its parse.
class JsonParser::NestingLevel {
public:
    // The depth goes up before tooDeep is asked, so a level counts itself: exactly
    // kMaxNestingDepth open levels pass and the next one is refused. The destructor takes the
    // level off again on success, failure and exception alike.
    explicit NestingLevel(int& depth) : _depth(depth) {
        ++_depth;
    }
    ~NestingLevel() {
        --_depth;
    }
    // A copy would lower the shared counter a second time on its destruction.
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

    bool tooDeep() const {
        return _depth > kMaxNestingDepth;
    }

private:
    int& _depth;
};

namespace {

constexpr char kFieldNameFirstChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
constexpr char kFieldNameChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$";
constexpr char kBase64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char kRegexFlags[] = "gims";

// A syntax error quotes at most this many bytes of the text on each side of
// the failing offset.
constexpr std::ptrdiff_t kErrorContextBytes = 20;

constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000ULL;
constexpr std::uint64_t kInfinityBits = 0x7FF0000000000000ULL;
constexpr std::uint64_t kMinusInfinityBits = 0xFFF0000000000000ULL;

// The first of the 16-byte blocks from p on, each whole before end, that
// holds a byte the string scan stops at (a control character, a backslash,
// a quote of either kind, a slash), or where the whole blocks end: the scan
// goes on from there byte by byte.
const char* skipPlainStringBlocks(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i controlTop = _mm_set1_epi8(0x1f);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i doubleQuote = _mm_set1_epi8('"');
    const __m128i singleQuote = _mm_set1_epi8('\'');
    const __m128i slash = _mm_set1_epi8('/');
    // Only blocks that lie wholly before end are loaded, so nothing behind the text is read. A
    // tail of fewer than 16 bytes is left to the caller's own loop.
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // SSE2 has no unsigned byte comparison, and a signed one would take UTF-8 bytes from 0x80
        // up for control characters. The unsigned maximum with 0x1F equals 0x1F exactly when the
        // byte is 0x1F or less.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, controlTop), controlTop);
        const __m128i quotes =
            _mm_or_si128(_mm_cmpeq_epi8(block, doubleQuote), _mm_cmpeq_epi8(block, singleQuote));
        const __m128i others = _mm_or_si128(_mm_cmpeq_epi8(block, backslash), _mm_cmpeq_epi8(block, slash));
        // Bit i of the mask stands for byte i of the block, so the number of trailing zeros is the
        // offset of the first stop: a mask of binary 101000 gives p + 3.
        const unsigned stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quotes, others))));
        if (stops != 0)
            return p + std::countr_zero(stops);
        p += 16;
    }
#else
    (void)end;
#endif
    return p;
}

// The first byte from p on that ends a plain run of a double-quoted string
// (a double quote, a backslash or a control character), or end. Every byte
// passed over is one that the string scan takes as it is.
const char* skipPlainDoubleQuotedChars(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i controlTop = _mm_set1_epi8(0x1f);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i doubleQuote = _mm_set1_epi8('"');
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, controlTop), controlTop);
        const __m128i stopsAt = _mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(block, doubleQuote), _mm_cmpeq_epi8(block, backslash)));
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stopsAt));
        if (stops != 0)
            return p + std::countr_zero(stops);
        p += 16;
    }
#endif
    // Finishes the tail shorter than a block, or does the whole scan where SSE2 is absent. The
    // cast makes bytes from 0x80 up count as plain text instead of as negative values below 0x20.
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
        ++p;
    return p;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The digit's value, or more than 9 for any other byte.
unsigned decimalDigitValue(char c) {
    // The unsigned subtraction wraps for bytes below '0', so one comparison with 9 tests both
    // bounds: '7' gives 7, ':' gives 10 and '/' gives 4294967295.
    return static_cast<unsigned char>(c) - unsigned{'0'};
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a byte that isHexDigit accepts. Setting bit 0x20 folds upper case into lower, so 'B' and
// 'b' both give 11.
int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// An empty text passes, so callers check the length separately: 24 in appendOid, 2 for a binary
// subtype, a fixed 4 for a u escape.
bool allHexDigits(StringData text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isHexDigit(text[i]))
            return false;
    }
    return true;
}

bool holdsNul(StringData text) {
    return std::memchr(text.rawData(), '\0', text.size()) != nullptr;
}

// The value of a u escape as UTF-8; surrogate halves are encoded one by one.
void appendUtf8(std::string& out, unsigned value) {
    // One, two or three bytes by size: 0x41 stays 41, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82
    // AC. Four hex digits give at most 0xFFFF, so a four-byte form is not needed.
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// The run of decimal digits from p on: returns the first byte after it and
// adds its value to *value as further digits of it, modulo 2^64.
const char* readDigits(const char* p, unsigned long long* value) {
    unsigned long long total = *value;
    // The closing NUL is no digit, so the loop needs no end pointer. With *value at 12 and the
    // text 34 the result is 1234. From 20 digits on the total can wrap, which is why number also
    // looks at how many digits were passed.
    for (unsigned digit; (digit = decimalDigitValue(*p)) <= 9; ++p)
        total = total * 10 + digit;
    *value = total;
    return p;
}

// The value of an unsigned decimal without exponent, its integer part of
// integerDigits digits (integerValue: their value modulo 2^64) and its
// fraction of fractionDigits digits (fractionValue: likewise), when one
// correctly rounded division gives it exactly: at most 19 digits of value at
// most 2^53 over at most 22 fraction digits, so that both operands are exact
// doubles. False, and *out untouched, for every other decimal.
bool exactShortDecimal(unsigned long long integerValue, std::ptrdiff_t integerDigits,
                       unsigned long long fractionValue, std::ptrdiff_t fractionDigits, double* out) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr unsigned long long kScales[] = {
        1ULL,       10ULL,       100ULL,       1000ULL,       10000ULL,       100000ULL,       1000000ULL,
        10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
        10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
        100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};
    constexpr std::ptrdiff_t kMaxDigits = 19;
    constexpr unsigned long long kMaxExactSignificand = 1ULL << 53;
    // This test has to come before the table look-ups and the multiplication. With at most 19
    // digits in all, fractionDigits stays within the 20 entries of kScales and the significand
    // stays below 10^19, which fits in 64 bits. Leading zeros count as digits too.
    if (integerDigits + fractionDigits > kMaxDigits ||
        fractionDigits >= static_cast<std::ptrdiff_t>(std::size(kPowersOfTen)))
        return false;
    // At most kMaxDigits digits: both parts' values are exact, and so is the
    // significand.
    const unsigned long long significand = integerValue * kScales[fractionDigits] + fractionValue;
    // For 12.34 the significand is 12 * 100 + 34 = 1234, and 1234 / 100 rounds once, to the double
    // nearest to 12.34. Above 2^53 the conversion to double could round as well, and two roundings
    // may miss the nearest value.
    if (significand > kMaxExactSignificand)
        return false;
    *out = static_cast<double>(significand) / kPowersOfTen[fractionDigits];
    return true;
}

// A Timestamp's 64 bits: the seconds high, the increment low.
unsigned long long timestampValue(unsigned seconds, unsigned increment) {
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Seconds
    // 1 and increment 2 give 4294967298.
    return (static_cast<unsigned long long>(seconds) << 32) | increment;
}

// What a C library integer conversion from a position found.
enum class Conversion { kConverted, kNothing, kOutOfRange };

// strtoll, strtoull and their 32-bit bounds, base 10, errno cleared before;
// *end is where the conversion stopped.
template <class Integer>
Conversion convertInteger(const char* text, const char** end, Integer* out) {
    char* stop = nullptr;
    // strtoll and strtoull set errno on overflow but do not clear it on success, so a value left
    // by an earlier call would look like ERANGE.
    errno = 0;
    if constexpr (std::is_signed_v<Integer>) {
        const long long value = std::strtoll(text, &stop, 10);
        *end = stop;
        if (stop == text)
            return Conversion::kNothing;
        // errno reports what does not fit in long long, the bounds what does not fit in a narrower
        // Integer: for int, 2147483648 converts without ERANGE and is stopped here. *out stays
        // untouched, while *end has been set.
        if (errno == ERANGE || value < std::numeric_limits<Integer>::min() ||
            value > std::numeric_limits<Integer>::max())
            return Conversion::kOutOfRange;
        *out = static_cast<Integer>(value);
    } else {
        // strtoull takes a leading minus and negates modulo 2^64, so a caller that wants to refuse
        // negative numbers has to look for the sign beforehand.
        const unsigned long long value = std::strtoull(text, &stop, 10);
        *end = stop;
        if (stop == text)
            return Conversion::kNothing;
        if (errno == ERANGE || value > std::numeric_limits<Integer>::max())
            return Conversion::kOutOfRange;
        *out = static_cast<Integer>(value);
    }
    return Conversion::kConverted;
}

}  // namespace

// _end is the address of the closing NUL, so *_end may be read and is not part of the text. The
// first NUL ends the input, whatever follows it in memory.
JsonParser::JsonParser(const char* text)
    : _start(text), _pos(text), _end(text + std::strlen(text)) {}

// Looks past whitespace without moving the cursor. The remaining length is compared first, so
// memcmp does not read beyond the text.
bool JsonParser::seesToken(StringData token) const {
    const char* p = skipWhitespace(_pos);
    return static_cast<std::size_t>(_end - p) >= token.size() &&
        std::memcmp(p, token.rawData(), token.size()) == 0;
}

// On a mismatch the cursor stays where it was, in front of any whitespace, so callers can try one
// token after another. The match is by prefix: nothing asks that a word ends after the token.
bool JsonParser::consumeToken(StringData token) {
    const char* p = skipWhitespace(_pos);
    if (static_cast<std::size_t>(_end - p) < token.size() ||
        std::memcmp(p, token.rawData(), token.size()) != 0)
        return false;
    _pos = p + token.size();
    return true;
}

// Builds the reason from the message, the byte offset of the cursor and the text around it. At
// offset 50 of a 200-byte text it quotes bytes 30 to 69, with "..." on both sides because both
// ends are cut.
Status JsonParser::errorStatus(StringData message) const {
    const std::ptrdiff_t offset = _pos - _start;
    const char* from = _pos - std::min(offset, kErrorContextBytes);
    const char* to = _pos + std::min(_end - _pos, kErrorContextBytes);
    std::string reason;
    reason.reserve(message.size() + 2 * kErrorContextBytes + 40);
    reason.append(message.rawData(), message.size());
    reason += ": offset:";
    reason += std::to_string(offset);
    reason += " of:";
    if (from > _start)
        reason += "...";
    reason.append(from, to);
    if (to < _end)
        reason += "...";
    return Status(ErrorCode::FailedToParse, reason);
}

// The result is false by design, so that a reader can write return fail(...). A later call
// replaces the earlier error, which callers use to put a more specific message over a general one.
// The quoted offset is that of _pos at the moment of the call.
bool JsonParser::fail(StringData message) {
    _error = errorStatus(message);
    return false;
}

// Takes over an error from a helper outside the parser as it is, without the offset and the quoted
// text that fail adds. An OK status leaves _error alone.
bool JsonParser::adopt(const Status& status) {
    if (status.isOK())
        return true;
    _error = status;
    return false;
}

bool JsonParser::scanChars(StringData* out, std::string* storage, const CharSet& terminators,
                           const CharSet* allowed) {
    return scanCharsFrom(_pos, out, storage, terminators, allowed);
}

// Reads from the cursor up to a terminator, or up to a byte outside allowed if that is given, and
// leaves the cursor on that byte. run is the start of the text not yet copied; it may lie before
// _pos when the caller has already passed plain characters.
bool JsonParser::scanCharsFrom(const char* run, StringData* out, std::string* storage,
                               const CharSet& terminators, const CharSet* allowed) {
    bool decoded = false;
    for (;;) {
        // The plain characters in one tight run; the input's closing NUL
        // counts as a control character here, so the run stops at the end.
        if (allowed) {
            // Neither allowed set used here holds NUL, so this loop stops at _end without a bounds
            // test.
            while (allowed->contains(*_pos) && !terminators.contains(*_pos))
                ++_pos;
        } else {
            // Every byte the checks below look at stops the run: the
            // control characters, the backslash and each terminator a
            // caller passes here. A stop that is none of these for this
            // caller is taken as a plain character below.
            static constexpr CharSet kRunEnds = CharSet::withControlCharacters("\\\"'/");
            _pos = skipPlainStringBlocks(_pos, _end);
            while (!kRunEnds.contains(*_pos))
                ++_pos;
        }
        // Must come before the control character test, because the closing NUL would otherwise be
        // reported as an invalid control character. It also means that an unquoted name or a list
        // of regex flags cannot be the last thing in the text.
        if (_pos == _end)
            return fail("Unexpected end of input");
        const char c = *_pos;
        // The terminator is left for the caller to consume. Testing it before the backslash and
        // control characters gives it precedence over both.
        if (terminators.contains(c))
            break;
        // Ends the scan without an error; the caller judges what comes next. The backslash is in
        // neither allowed set, so unquoted names and regex flags do not get escape decoding.
        if (allowed && !allowed->contains(c))
            break;
        if (static_cast<unsigned char>(c) < 0x20)
            return fail("Invalid control character");
        // Takes a stop that means nothing to this caller as plain, such as a slash inside a quoted
        // string. A backslash as the very last byte is passed over too, so the next round reports
        // the end of input.
        if (c != '\\' || _pos + 1 == _end) {
            ++_pos;
            continue;
        }
        // The buffer is cleared at the first escape only; text without escapes leaves it
        // untouched.
        if (!decoded) {
            storage->clear();
            decoded = true;
        }
        // Copies the plain text in front of the backslash. For ab\ncd this appends ab, the switch
        // adds the newline, and run then restarts at c.
        storage->append(run, static_cast<std::size_t>(_pos - run));
        ++_pos;
        const char escaped = *_pos;
        switch (escaped) {
            case '"':
            case '\'':
            case '/':
            case '\\':
                *storage += escaped;
                break;
            case 'b':
                *storage += '\b';
                break;
            case 'f':
                *storage += '\f';
                break;
            case 'n':
                *storage += '\n';
                break;
            case 'r':
                *storage += '\r';
                break;
            case 't':
                *storage += '\t';
                break;
            case 'v':
                *storage += '\v';
                break;
            case 'u': {
                // Four digits and at least one more character after them.
                if (_end - _pos < 6 || !allHexDigits(StringData(_pos + 1, 4)))
                    return fail("Expecting 4 hex digits");
                // Each digit shifts the value by four bits: 00e9 gives 0, 0, 14 and then 14 * 16 +
                // 9 = 233.
                unsigned value = 0;
                for (int i = 1; i <= 4; ++i)
                    value = value * 16 + static_cast<unsigned>(hexValue(_pos[i]));
                appendUtf8(*storage, value);
                // Moves from the u onto the last digit; the common step after the switch passes
                // that one.
                _pos += 4;
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
                return fail("Octal escape not supported");
            case 'x':
                return fail("Hex escape not supported");
            // An unknown escape stands for the character itself, so \q gives q.
            default:
                *storage += escaped;
        }
        ++_pos;
        run = _pos;
    }
    // With an escape, *out views *storage and holds only until that string changes or goes away,
    // so a caller must keep storage alive as long as the view. Without one it views the input text
    // directly.
    if (decoded) {
        storage->append(run, static_cast<std::size_t>(_pos - run));
        *out = StringData(*storage);
    } else {
        *out = StringData(run, static_cast<std::size_t>(_pos - run));
    }
    return true;
}

bool JsonParser::quotedString(StringData* out, std::string* storage) {
    const char* const quote = skipWhitespace(_pos);
    if (quote == _end || (*quote != '"' && *quote != '\''))
        return fail("Expecting quoted string");
    _pos = quote;
    return quotedStringAtQuote(out, storage);
}

// Needs the cursor on the opening quote, which quotedString and fieldName have checked. On success
// the cursor is behind the closing quote, and a string may use either kind of quote as long as
// both ends match.
bool JsonParser::quotedStringAtQuote(StringData* out, std::string* storage) {
    static constexpr CharSet kDoubleQuote("\"");
    static constexpr CharSet kSingleQuote("'");
    const char quote = *_pos;
    ++_pos;
    if (quote == '"') {
        // A string without escapes, which most are, is read in one pass;
        // from any other stop the scan goes on over what has been passed.
        const char* const begin = _pos;
        _pos = skipPlainDoubleQuotedChars(begin, _end);
        if (*_pos == '"') {
            *out = StringData(begin, static_cast<std::size_t>(_pos - begin));
            ++_pos;
            return true;
        }
        // Starts the run at begin, not at the cursor, so the characters already passed are part of
        // the result: for "ab\tc" the fast pass stops at the backslash and the slow scan still
        // copies ab.
        if (!scanCharsFrom(begin, out, storage, kDoubleQuote, nullptr))
            return false;
    } else if (!scanChars(out, storage, kSingleQuote, nullptr)) {
        return false;
    }
    if (*_pos != quote)
        return fail(quote == '"' ? "Expecting '\"'" : "Expecting '''");
    ++_pos;
    return true;
}

bool JsonParser::fieldName(StringData* out, std::string* storage) {
    static constexpr CharSet kNoTerminators("");
    static constexpr CharSet kFirst(kFieldNameFirstChars);
    static constexpr CharSet kRest(kFieldNameChars);
    _pos = skipWhitespace(_pos);
    // At the end of the input *_pos is NUL, which matches neither quote, so the test is valid
    // before the comparison with _end below.
    if (*_pos == '"' || *_pos == '\'') {
        if (!quotedStringAtQuote(out, storage))
            return false;
        // A NUL inside a name would end it early in the document's bytes and
        // turn the value into garbage. Only an escape can make one.
        if (out->rawData() == storage->data() && holdsNul(*out))
            return fail("Field name cannot hold a NUL character");
        return true;
    }
    if (_pos == _end)
        return fail("Field name expected");
    // The first character has a narrower set than the rest because it may not be a digit: a1 is a
    // name, 1a is not unless it is quoted.
    if (!kFirst.contains(*_pos))
        return fail("First character in field must be [A-Za-z$_]");
    return scanChars(out, storage, kNoTerminators, &kRest);
}

// False stands both for a different name and for a name that could not be read, and the cursor may
// have moved either way. Callers follow with their own fail, which replaces the error set here.
// The name may be quoted or not.
bool JsonParser::nextFieldIs(StringData expected) {
    StringData name;
    std::string storage;
    return fieldName(&name, &storage) && name == expected;
}

Status JsonParser::object(StringData fieldName, BSONObjBuilder& builder, bool subObject) {
    if (readObject(fieldName, builder, subObject))
        return Status::OK();
    return _error;
}

// Reads from the opening to the closing brace. subObject is false for the outermost object, whose
// fields go straight into builder and whose fieldName is not used; otherwise the object becomes
// one field of builder.
bool JsonParser::readObject(StringData fieldName, BSONObjBuilder& builder, bool subObject) {
    if (!consumeToken("{"))
        return fail("Expecting '{'");
    const NestingLevel level(_depth);
    if (level.tooDeep())
        return fail("Objects and arrays nest deeper than " +
                    std::to_string(kMaxNestingDepth) + " levels");
    // An empty nested object still has to be appended as a field, while an empty base object
    // leaves builder as it is.
    if (consumeToken("}")) {
        if (subObject)
            builder.append(fieldName, BSONObj());
        return true;
    }

    StringData firstName;
    std::string firstNameStorage;
    // The first name is read here and not in members, because it decides whether this is a special
    // object such as {"$oid": ...}.
    if (!this->fieldName(&firstName, &firstNameStorage))
        return false;

    bool read = false;
    // A reader starts at the colon behind the first name and stops short of the closing brace,
    // which is consumed below for special and ordinary objects alike. Names after the first are
    // not looked up, so $oid in second place is an ordinary field.
    if (const Reader reader = specialObjectReader(firstName)) {
        if (!subObject)
            return fail("Reserved field name in base object: " + firstName.toString());
        read = (this->*reader)(fieldName, builder);
    } else if (subObject) {
        BSONObjBuilder embedded(builder.subobjStart(fieldName));
        read = members(firstName, embedded);
        embedded.done();
    } else {
        read = members(firstName, builder);
    }
    if (!read)
        return false;
    if (!consumeToken("}"))
        return fail("Expecting '}' or ','");
    return true;
}

// Starts at the colon behind a first name that the caller has read. firstName and name may view
// their storage strings, so each has to stay unchanged until value has returned; nameStorage is
// reused only for the next name.
bool JsonParser::members(StringData firstName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    if (!value(firstName, builder))
        return false;
    StringData name;
    std::string nameStorage;
    // A comma commits to another field: in {a: 1,} the name read after it meets the brace and
    // fails.
    while (consumeToken(",")) {
        if (!fieldName(&name, &nameStorage))
            return false;
        if (!consumeToken(":"))
            return fail("Expecting ':'");
        if (!value(name, builder))
            return false;
    }
    return true;
}

// Elements go into a subarray under their decimal positions "0", "1", "2" as field names. The
// inner block closes that builder before the bracket is looked for.
bool JsonParser::array(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken("["))
        return fail("Expecting '['");
    const NestingLevel level(_depth);
    if (level.tooDeep())
        return fail("Objects and arrays nest deeper than " +
                    std::to_string(kMaxNestingDepth) + " levels");
    {
        BSONObjBuilder elements(builder.subarrayStart(fieldName));
        if (!seesToken("]")) {
            // 16 bytes hold any int. to_chars writes no NUL, so the name is passed with its
            // length, and it is overwritten for the next element once value has returned.
            char indexName[16];
            for (int index = 0;; ++index) {
                const std::to_chars_result written =
                    std::to_chars(indexName, indexName + sizeof(indexName), index);
                if (!value(StringData(indexName, static_cast<std::size_t>(written.ptr - indexName)),
                           elements))
                    return false;
                // After a comma another value is required, so [1,] fails when value meets the
                // bracket.
                if (!consumeToken(","))
                    break;
            }
        }
        elements.done();
    }
    if (!consumeToken("]"))
        return fail("Expecting ']' or ','");
    return true;
}

bool JsonParser::value(StringData fieldName, BSONObjBuilder& builder) {
    // The cursor itself is not moved past the whitespace; at is handed on, and the reader that
    // accepts the value moves _pos.
    const char* const at = skipWhitespace(_pos);
    // A digit can start nothing but a number.
    if (decimalDigitValue(*at) <= 9)
        return number(fieldName, builder, at);
    return valueAt(fieldName, builder, at);
}

bool JsonParser::valueAt(StringData fieldName, BSONObjBuilder& builder, const char* const at) {
    const char first = *at;
    switch (first) {
        case '{':
            return readObject(fieldName, builder, true);
        case '[':
            return array(fieldName, builder);
        case '/':
            return regex(fieldName, builder);
        case '"':
        case '\'': {
            StringData text;
            _pos = at;
            // The parser's one _valueStorage serves the string values at all depths. That works
            // because the text goes to the builder at once, before another value can be read, and
            // because field names keep their own storage.
            if (!quotedStringAtQuote(&text, &_valueStorage))
                return false;
            builder.append(fieldName, text);
            return true;
        }
        // The literals no constructor's keyword shares a first letter with,
        // and null, which "new" is not a prefix of: what the lists below
        // would find first, found without walking them.
        case 't':
            // Only the prefix is compared, so truex appends true and the leftover x makes the
            // caller fail at its next token.
            if (consumeToken("true")) {
                builder.append(fieldName, true);
                return true;
            }
            break;
        case 'f':
            if (consumeToken("false")) {
                builder.append(fieldName, false);
                return true;
            }
            break;
        case 'n':
            if (consumeToken("null")) {
                builder.appendNull(fieldName);
                return true;
            }
            break;
        default:
            break;
    }
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
        struct Constructor {
            std::string_view keyword;
            Reader reader;
        };
        static constexpr Constructor kConstructors[] = {
            {"new", &JsonParser::newDate},
            {"Date", &JsonParser::date},
            {"Timestamp", &JsonParser::timestamp},
            {"ObjectId", &JsonParser::objectId},
            {"NumberLong", &JsonParser::numberLong},
            {"NumberInt", &JsonParser::numberInt},
            {"Dbref", &JsonParser::dbRef},
            {"DBRef", &JsonParser::dbRef},
        };
        for (const Constructor& constructor : kConstructors) {
            // The first letter is compared before consumeToken only to avoid needless work. Once a
            // keyword matches, its reader's result is final and no other meaning of the text is
            // tried.
            if (constructor.keyword[0] == first &&
                consumeToken(StringData(constructor.keyword.data(), constructor.keyword.size())))
                return (this->*constructor.reader)(fieldName, builder);
        }
        if (consumeToken("true")) {
            builder.append(fieldName, true);
        } else if (consumeToken("false")) {
            builder.append(fieldName, false);
        } else if (consumeToken("null")) {
            builder.appendNull(fieldName);
        } else if (consumeToken("undefined")) {
            builder.appendUndefined(fieldName);
        } else if (consumeToken("NaN")) {
            builder.append(fieldName, std::bit_cast<double>(kQuietNaNBits));
        } else if (consumeToken("Infinity")) {
            builder.append(fieldName, std::bit_cast<double>(kInfinityBits));
        } else {
            // Words that match nothing above still go to number, since strtod reads inf and nan.
            return number(fieldName, builder, at);
        }
        return true;
    }
    // Has to be tried before number, which would let strtod read only part of a word such as
    // -Infinityx or all of it in its own way; here the bits are fixed.
    if (first == '-' && consumeToken("-Infinity")) {
        builder.append(fieldName, std::bit_cast<double>(kMinusInfinityBits));
        return true;
    }
    return number(fieldName, builder, at);
}

// Plain decimal numbers (sign, digits, fraction, exponent) are read here
// with '.' as the decimal point in every locale; a text that goes beyond them
// (a hexadecimal float, the words inf and nan) is left to strtod. Either way
// a number takes the characters strtod would take.
bool JsonParser::number(StringData fieldName, BSONObjBuilder& builder, const char* const begin) {
    // First finds where a plain decimal ends, gathering the integer and fraction digits on the
    // way, then picks the narrowest of int, long long and double. 5 becomes an int, 2147483648 a
    // long long, and 5.0 and 5e0 doubles.
    const char* p = begin;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    const char* const digits = p;
    // The integer part's value, exact while it has at most
    // kExactIntegerDigits digits.
    constexpr std::ptrdiff_t kExactIntegerDigits = 18;
    unsigned long long leadingValue = 0;
    p = readDigits(p, &leadingValue);
    const char* const integerEnd = p;
    bool sawDigit = integerEnd != digits;
    bool integral = true;
    // The fraction's digits, when the number has one.
    const char* fractionEnd = nullptr;
    unsigned long long fractionValue = 0;
    // A point counts when there is a digit on at least one side: 5. and .5 are numbers, a lone
    // point is not. Either form makes the value a double.
    if (*p == '.') {
        const char* const fraction = readDigits(p + 1, &fractionValue);
        fractionEnd = fraction;
        if (sawDigit || fraction != p + 1) {
            sawDigit = true;
            integral = false;
            p = fraction;
        }
    }
    // The exponent is taken only if a digit follows; in 1e+ the number ends before the e and stays
    // the int 1.
    if (sawDigit && (*p == 'e' || *p == 'E')) {
        const char* exponent = p + 1;
        if (*exponent == '+' || *exponent == '-')
            ++exponent;
        if (isDigit(*exponent)) {
            while (isDigit(*exponent))
                ++exponent;
            integral = false;
            p = exponent;
        }
    }
    // "0x..." and the words are what strtod reads beyond plain decimals.
    const bool plain = sawDigit && !(integral && (*p == 'x' || *p == 'X'));

    const char* end = p;
    bool appended = false;
    if (plain && integral) {
        unsigned long long magnitude = leadingValue;
        bool read = true;
        // leadingValue may have wrapped for long digit runs, so beyond 18 digits the text is read
        // again by from_chars, which reports an overflow. The pointer digits lies behind the sign,
        // which from_chars would not accept here.
        if (integerEnd - digits > kExactIntegerDigits)
            read = std::from_chars(digits, integerEnd, magnitude).ec == std::errc();
        // The limit is 2^63 for negative numbers and 2^63 - 1 for the others. So
        // -9223372036854775808 is stored as a long long, while 9223372036854775808 goes on to
        // become a double.
        const unsigned long long limit =
            negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : LLONG_MAX;
        if (read && magnitude <= limit) {
            const long long value = negative ? static_cast<long long>(0ULL - magnitude)
                                             : static_cast<long long>(magnitude);
            if (value >= INT_MIN && value <= INT_MAX)
                builder.append(fieldName, static_cast<int>(value));
            else
                builder.append(fieldName, value);
            appended = true;
        }
    }
    if (!appended) {
        double value = 0;
        if (plain) {
            // A fraction that ends the number is a decimal without exponent.
            const bool shortForm = fractionEnd == end &&
                exactShortDecimal(leadingValue, integerEnd - digits, fractionValue,
                                  fractionEnd - (integerEnd + 1), &value);
            // Covers exponents, integers too large for long long and decimals that
            // exactShortDecimal turned down. from_chars ignores the locale, and its range error
            // applies to values too small for a double as well as too large.
            if (!shortForm) {
                const std::from_chars_result read = std::from_chars(digits, end, value);
                if (read.ec == std::errc::result_out_of_range)
                    return fail("Value cannot fit in double");
            }
            // The sign is applied last, so -0.0 keeps its minus as a double, whereas -0 has
            // already been stored as the int 0.
            if (negative)
                value = -value;
            builder.append(fieldName, value);
        } else {
            char* stop = nullptr;
            errno = 0;
            value = std::strtod(begin, &stop);
            if (stop == begin)
                return fail("Bad characters in value");
            if (errno == ERANGE)
                return fail("Value cannot fit in double");
            end = stop;
            // An integer when strtoll takes the same characters.
            const char* integerStop = nullptr;
            long long integer = 0;
            // strtod takes just the 0 of 0xg, and so does strtoll, so that is the int 0. For 0x10
            // strtod takes all four characters while strtoll in base 10 stops at the x, so that is
            // the double 16.
            if (convertInteger(begin, &integerStop, &integer) == Conversion::kConverted &&
                integerStop == end) {
                if (integer >= INT_MIN && integer <= INT_MAX)
                    builder.append(fieldName, static_cast<int>(integer));
                else
                    builder.append(fieldName, integer);
            } else {
                builder.append(fieldName, value);
            }
        }
    }
    _pos = end;
    // A number is always inside an object, so at least a closing brace has to follow it.
    if (_pos == _end)
        return fail("Trailing number at end of input");
    return true;
}

// Gives null for names that are not reserved, such as $set; readObject then treats the object as
// an ordinary one.
JsonParser::Reader JsonParser::specialObjectReader(StringData firstName) {
    struct Special {
        const char* name;
        Reader reader;
    };
    static constexpr Special kSpecials[] = {
        {"$oid", &JsonParser::oidObject},
        {"$binary", &JsonParser::binaryObject},
        {"$date", &JsonParser::dateObject},
        {"$timestamp", &JsonParser::timestampObject},
        {"$regex", &JsonParser::regexObject},
        {"$ref", &JsonParser::dbRefObject},
        {"$undefined", &JsonParser::undefinedObject},
        {"$numberLong", &JsonParser::numberLongObject},
    };
    if (firstName.empty() || firstName[0] != '$')
        return nullptr;
    for (const Special& special : kSpecials) {
        if (firstName == special.name)
            return special.reader;
    }
    return nullptr;
}

// The length test alone would let 24 characters of any kind through, and the digit test alone
// would pass any length, so both run before the OID is made.
bool JsonParser::appendOid(StringData fieldName, BSONObjBuilder& builder, StringData hex) {
    if (hex.size() != 24)
        return fail("Expecting 24 hex digits: " + hex.toString());
    if (!allHexDigits(hex))
        return fail("Expecting hex digits: " + hex.toString());
    builder.append(fieldName, OID(hex.toString()));
    return true;
}

bool JsonParser::appendRegex(StringData fieldName, BSONObjBuilder& builder, StringData pattern,
                             StringData flags) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // strchr also finds the terminating NUL of kRegexFlags, so a NUL flag, which an escape in
        // $options can produce, needs its own test. Repeated flags are accepted.
        if (!std::strchr(kRegexFlags, flags[i]) || flags[i] == '\0')
            return fail("Bad regex option: " + std::string(1, flags[i]));
    }
    // The pattern is stored NUL-terminated: a NUL inside would cut it short
    // and turn the flags into garbage.
    if (holdsNul(pattern))
        return fail("Regular expression cannot hold a NUL character");
    builder.appendRegex(fieldName, pattern, flags);
    return true;
}

// Leaves the cursor behind the number. A negative date is carried as the same 64 bits: -1 becomes
// 18446744073709551615.
bool JsonParser::dateMillis(unsigned long long* millis) {
    const char* end = nullptr;
    long long signedMillis = 0;
    switch (convertInteger(_pos, &end, &signedMillis)) {
        case Conversion::kNothing:
            return fail("Date expecting integer milliseconds");
        case Conversion::kConverted:
            *millis = static_cast<unsigned long long>(signedMillis);
            break;
        // Dates between 2^63 and 2^64 - 1 do not fit in long long, so the same characters are read
        // a second time as unsigned: 9223372036854775808 is accepted this way.
        case Conversion::kOutOfRange:
            if (convertInteger(_pos, &end, millis) != Conversion::kConverted)
                return fail("Date milliseconds overflow");
            break;
    }
    _pos = end;
    return true;
}

bool JsonParser::timestampPart(bool seconds, unsigned* out) {
    // The minus is looked for first because strtoull would take it and wrap the value; this way a
    // negative part gets an error of its own.
    if (consumeToken("-"))
        return fail(seconds ? "Negative seconds in \"$timestamp\""
                            : "Negative increment in \"$timestamp\"");
    const char* end = nullptr;
    switch (convertInteger(_pos, &end, out)) {
        case Conversion::kNothing:
            return fail(seconds ? "Expecting unsigned integer seconds in \"$timestamp\""
                                : "Expecting unsigned integer increment in \"$timestamp\"");
        // Each part has 32 bits, so 4294967295 is the largest that is accepted.
        case Conversion::kOutOfRange:
            return fail(seconds ? "Timestamp seconds overflow"
                                : "Timestamp increment overflow");
        case Conversion::kConverted:
            break;
    }
    _pos = end;
    return true;
}

bool JsonParser::quotedLong(long long* out) {
    StringData text;
    std::string storage;
    if (!quotedString(&text, &storage))
        return false;
    // A failure is reported with the helper's own status, so it carries no offset into the text.
    return adopt(parseNumberFromStringWithBase(text, 0, out));
}

bool JsonParser::oidObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expected ':'");
    StringData hex;
    std::string storage;
    if (!quotedString(&hex, &storage))
        return false;
    return appendOid(fieldName, builder, hex);
}

bool JsonParser::binaryObject(StringData fieldName, BSONObjBuilder& builder) {
    static constexpr CharSet kBase64(kBase64Chars);
    if (!consumeToken(":"))
        return fail("Expected ':'");
    StringData encoded;
    std::string storage;
    if (!quotedString(&encoded, &storage))
        return false;
    // Length and alphabet are checked before decoding, so base64::decode is given only groups of
    // four characters from kBase64Chars or an empty string.
    if (encoded.size() % 4 != 0)
        return fail("Invalid length base64 encoded string");
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (!kBase64.contains(encoded[i]))
            return fail("Invalid character in base64 encoded string");
    }
    const std::string bytes = base64::decode(encoded.toString());

    if (!consumeToken(","))
        return fail("Expected ','");
    if (!nextFieldIs("$type"))
        return fail("Expected second field name: \"$type\", in \"$binary\" object");
    if (!consumeToken(":"))
        return fail("Expected ':'");
    StringData subtype;
    // storage is used again here, which may change what encoded views; the bytes have been decoded
    // into their own string by now.
    if (!quotedString(&subtype, &storage))
        return false;
    if (subtype.size() != 2 || !allHexDigits(subtype))
        return fail(
     "Argument of $type in $bindata object must be a hex string representation of a single "
     "byte");
    // The two digits are one byte, high half first: "80" gives 8 * 16 + 0 = 128.
    const int subtypeByte = hexValue(subtype[0]) * 16 + hexValue(subtype[1]);
    builder.appendBinData(fieldName, static_cast<int>(bytes.size()),
                          static_cast<BinDataType>(subtypeByte), bytes.data());
    return true;
}

bool JsonParser::dateObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expected ':'");
    unsigned long long millis = 0;
    // Three forms are told apart by their first character: a double-quoted ISO string, an object
    // holding $numberLong, or a bare integer. A single-quoted string matches none of the tests and
    // fails in dateMillis.
    if (seesToken("\"")) {
        StringData text;
        std::string storage;
        if (!quotedString(&text, &storage))
            return false;
        const StatusWith<Date_t> parsed = dateFromISOString(text);
        if (!parsed.isOK())
            return adopt(parsed.getStatus());
        millis = parsed.getValue().millis;
    } else if (consumeToken("{")) {
        StringData name;
        std::string storage;
        if (!this->fieldName(&name, &storage))
            return false;
        if (name != "$numberLong")
            return fail("Expected field name: $numberLong for $date value object");
        if (!consumeToken(":"))
            return fail("Expecting ':'");
        long long value = 0;
        if (!quotedLong(&value))
            return false;
        // Closes the inner $numberLong object; the brace of the $date object is left to
        // readObject.
        if (!consumeToken("}"))
            return fail("Expecting '}'");
        millis = static_cast<unsigned long long>(value);
    } else {
        if (!dateMillis(&millis))
            return false;
    }
    builder.appendDate(fieldName, Date_t(millis));
    return true;
}

bool JsonParser::timestampObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    // The inner object needs t first and i second, both as unquoted integers. Its braces are
    // consumed here and do not count as a nesting level.
    if (!consumeToken("{"))
        return fail("Expecting '{' to start \"$timestamp\" object");
    if (!nextFieldIs("t"))
        return fail("Expected field name \"t\" in \"$timestamp\" sub object");
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    unsigned seconds = 0;
    if (!timestampPart(true, &seconds))
        return false;
    if (!consumeToken(","))
        return fail("Expecting ','");
    if (!nextFieldIs("i"))
        return fail("Expected field name \"i\" in \"$timestamp\" sub object");
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    unsigned increment = 0;
    if (!timestampPart(false, &increment))
        return false;
    if (!consumeToken("}"))
        return fail("Expecting '}'");
    builder.appendTimestamp(fieldName, timestampValue(seconds, increment));
    return true;
}

bool JsonParser::regexObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    StringData pattern;
    std::string patternStorage;
    if (!quotedString(&pattern, &patternStorage))
        return false;
    // Without $options the flags are empty, which appendRegex accepts.
    StringData flags("");
    std::string flagsStorage;
    if (consumeToken(",")) {
        if (!nextFieldIs("$options"))
            return fail("Expected field name: \"$options\" in \"$regex\" object");
        if (!consumeToken(":"))
            return fail("Expecting ':'");
        if (!quotedString(&flags, &flagsStorage))
            return false;
    }
    return appendRegex(fieldName, builder, pattern, flags);
}

bool JsonParser::dbRefObject(StringData fieldName, BSONObjBuilder& builder) {
    // The reference is written as a nested object while it is being read. $ref, $id and the
    // optional $db must come in this order.
    BSONObjBuilder ref(builder.subobjStart(fieldName));
    if (!consumeToken(":"))
        return fail("DBRef: Expecting ':'");
    StringData text;
    std::string storage;
    if (!quotedString(&text, &storage))
        return false;
    ref.append("$ref", text);
    if (!consumeToken(","))
        return fail("DBRef: Expecting ','");
    if (!nextFieldIs("$id"))
        return fail("DBRef: Expected field name: \"$id\" in \"$ref\" object");
    if (!consumeToken(":"))
        return fail("DBRef: Expecting ':'");
    // The id may be a value of any kind, nested objects included, and is appended to ref by value
    // itself.
    if (!value("$id", ref))
        return false;
    if (consumeToken(",")) {
        if (!nextFieldIs("$db"))
            return fail("DBRef: Expected field name: \"$db\" in \"$ref\" object");
        if (!consumeToken(":"))
            return fail("DBRef: Expecting ':'");
        if (!quotedString(&text, &storage))
            return false;
        ref.append("$db", text);
    }
    ref.done();
    return true;
}

bool JsonParser::undefinedObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    // Takes the bare word only; a quoted "true" fails.
    if (!consumeToken("true"))
        return fail("Reserved field \"$undefined\" requires value of true");
    builder.appendUndefined(fieldName);
    return true;
}

bool JsonParser::numberLongObject(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken(":"))
        return fail("Expecting ':'");
    // The number has to be a quoted string, so that {"$numberLong": "5"} gives a long long where a
    // bare 5 would give an int.
    long long value = 0;
    if (!quotedLong(&value))
        return false;
    builder.append(fieldName, value);
    return true;
}

bool JsonParser::newDate(StringData fieldName, BSONObjBuilder& builder) {
    // The whitespace after new is optional, because consumeToken skips whatever there is,
    // including none.
    if (!consumeToken("Date"))
        return fail("\"new\" keyword not followed by Date constructor");
    return date(fieldName, builder);
}

bool JsonParser::date(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken("("))
        return fail("Expecting '('");
    // Unlike the $date object, the constructor takes integer milliseconds only, so Date("...")
    // fails in dateMillis.
    unsigned long long millis = 0;
    if (!dateMillis(&millis))
        return false;
    if (!consumeToken(")"))
        return fail("Expecting ')'");
    builder.appendDate(fieldName, Date_t(millis));
    return true;
}

bool JsonParser::timestamp(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken("("))
        return fail("Expecting '('");
    unsigned seconds = 0;
    // Each part allows whitespace in front, skipped by consumeToken or by strtoull.
    if (!timestampPart(true, &seconds))
        return false;
    if (!consumeToken(","))
        return fail("Expecting ','");
    unsigned increment = 0;
    if (!timestampPart(false, &increment))
        return false;
    if (!consumeToken(")"))
        return fail("Expecting ')'");
    builder.appendTimestamp(fieldName, timestampValue(seconds, increment));
    return true;
}

bool JsonParser::objectId(StringData fieldName, BSONObjBuilder& builder) {
    if (!consumeToken("("))
        return fail("Expecting '('");
    StringData hex;
    std::string storage;
    if (!quotedString(&hex, &storage))
        return false;
    // The parenthesis is checked before appendOid, so nothing is appended for an unclosed
    // constructor.
    if (!consumeToken(")"))
        return fail("Expecting ')'");
    return appendOid(fieldName, builder, hex);
}

// NumberLong(...) and NumberInt(...): an unquoted integer of the type.
template <class Integer>
bool JsonParser::integerConstructor(StringData fieldName, BSONObjBuilder& builder,
                                    const char* outOfRange, const char* noNumber) {
    if (!consumeToken("("))
        return fail("Expecting '('");
    const char* end = nullptr;
    Integer value = 0;
    // The conversion is in base 10 and stops at the first other character: for 0x10 it takes the 0
    // and the missing parenthesis is then reported at the x.
    switch (convertInteger(_pos, &end, &value)) {
        case Conversion::kOutOfRange:
            return fail(outOfRange);
        case Conversion::kNothing:
            return fail(noNumber);
        case Conversion::kConverted:
            break;
    }
    _pos = end;
    if (!consumeToken(")"))
        return fail("Expecting ')'");
    // The type of value picks the BSON type, so NumberLong(5) stays a long long although it would
    // fit in an int.
    builder.append(fieldName, value);
    return true;
}

bool JsonParser::numberLong(StringData fieldName, BSONObjBuilder& builder) {
    return integerConstructor<long long>(fieldName, builder, "NumberLong out of range",
                                         "Expecting number in NumberLong");
}

bool JsonParser::numberInt(StringData fieldName, BSONObjBuilder& builder) {
    return integerConstructor<int>(fieldName, builder, "NumberInt out of range",
                                   "Expecting unsigned number in NumberInt");
}

bool JsonParser::dbRef(StringData fieldName, BSONObjBuilder& builder) {
    // Builds the same fields as dbRefObject from positional arguments: DBRef("c", 1, "d") gives
    // $ref "c", $id 1 and $db "d", with the last one optional.
    BSONObjBuilder ref(builder.subobjStart(fieldName));
    if (!consumeToken("("))
        return fail("Expecting '('");
    StringData text;
    std::string storage;
    if (!quotedString(&text, &storage))
        return false;
    ref.append("$ref", text);
    if (!consumeToken(","))
        return fail("Expecting ','");
    if (!value("$id", ref))
        return false;
    if (consumeToken(",")) {
        if (!quotedString(&text, &storage))
            return false;
        ref.append("$db", text);
    }
    if (!consumeToken(")"))
        return fail("Expecting ')'");
    ref.done();
    return true;
}

bool JsonParser::regex(StringData fieldName, BSONObjBuilder& builder) {
    static constexpr CharSet kSlash("/");
    static constexpr CharSet kNoTerminators("");
    static constexpr CharSet kFlags(kRegexFlags);
    if (!consumeToken("/"))
        return fail("Expecting '/'");
    StringData pattern;
    std::string patternStorage;
    if (!scanChars(&pattern, &patternStorage, kSlash, nullptr))
        return false;
    if (!consumeToken("/"))
        return fail("Expecting '/'");
    StringData flags;
    std::string flagsStorage;
    // Starts right behind the slash without skipping whitespace, so flags have to follow it
    // directly. No flags at all is valid, and the first character that is not a flag ends the
    // list.
    if (!scanChars(&flags, &flagsStorage, kNoTerminators, &kFlags))
        return false;
    return appendRegex(fieldName, builder, pattern, flags);
}

BSONObj fromjson(const char* text, int* len) {
    // An empty text gives an empty document, whereas text of whitespace only reaches the parser
    // and fails there for want of a brace.
    if (*text == '\0') {
        if (len)
            *len = 0;
        return BSONObj();
    }
    Status status = Status::OK();
    BSONObj document;
    int consumed = 0;
    try {
        JsonParser parser(text);
        BSONObjBuilder builder(BSONObjBuilder::kDefaultInitialSize);
        // The name is a placeholder: a base object does not use it, and reserved first names,
        // whose readers would, are refused for a base object.
        status = parser.object("UNUSED", builder, false);
        if (status.isOK()) {
            // Taken right after the closing brace, so *len tells the caller where the document
            // ended. Text behind it is not looked at here.
            consumed = parser.offset();
            document = builder.obj();
        }
    } catch (const std::exception& e) {
        massertFailed(17031, std::string("caught exception from within JSON parser: ") + e.what());
    }
    // Stands outside the try block, so that whatever it throws is not caught above and reported a
    // second time as an exception from within the parser.
    if (!status.isOK()) {
        massertFailed(16619, "code " + std::to_string(static_cast<int>(status.code())) + ": " +
                                 status.codeString() + ": " + status.reason());
    }
    if (len)
        *len = consumed;
    return document;
}

// Hands over a C string, so a NUL inside text ends the input there.
BSONObj fromjson(const std::string& text) {
    return fromjson(text.c_str());
}

}  // namespace telvo
