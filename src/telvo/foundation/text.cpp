/*
 * Converts text between UTF-8 and UTF-16, validates, splits, joins and quotes it, and compares and
 * parses strings that hold numbers. Both conversions go one code point at a time: toWideString
 * decodes with decodeUtf8 and encodes with appendUtf16, while toUtf8String pairs the surrogates
 * itself and encodes with appendUtf8. Ill-formed input becomes U+FFFD in either direction instead
 * of an error. buildCommandLine rests on quoteForCommandLine, and compareVersionStrings on
 * compareLexNumeric.
 */
#include "telvo/foundation/text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "telvo/platform/file_descriptor_output.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Copies the count texts into one malloc'd block: `count` pointers (plus a
// null one when nullTerminated), then the texts with their NULs.
char** buildPointerBlock(const char* const* texts, std::size_t count, bool nullTerminated) {
    const std::size_t pointerCount = count + (nullTerminated ? 1 : 0);
    std::size_t blockSize = pointerCount * sizeof(char*);
    for (std::size_t i = 0; i < count; ++i)
        blockSize += std::strlen(texts[i]) + 1;

    // malloc may return null for zero bytes, which would look like exhausted memory here. No texts
    // and no closing null pointer ask for just that, so at least one byte is requested.
    void* block = std::malloc(blockSize ? blockSize : 1);
    if (!block)
        throw std::bad_alloc();
    char** pointers = static_cast<char**>(block);
    // The pointers come first because they need malloc's alignment and chars need none. With
    // 8-byte pointers, "a" and "bc" take 16 bytes of pointers and 2 + 3 bytes of text, and one
    // free releases it all.
    char* textArea = reinterpret_cast<char*>(pointers + pointerCount);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = std::strlen(texts[i]) + 1;
        pointers[i] = textArea;
        std::memcpy(textArea, texts[i], size);
        textArea += size;
    }
    if (nullTerminated)
        pointers[count] = nullptr;
    return pointers;
}

// The lead byte carries the top bits and each following byte six more. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which is E2 82 AC.
void appendUtf8(char32_t codePoint, std::string* out) {
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void appendUtf16(char32_t codePoint, std::u16string* out) {
    if (codePoint < 0x10000) {
        out->push_back(static_cast<char16_t>(codePoint));
    } else {
        // The 20 bits left after the subtraction are split into two halves of ten. U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        codePoint -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Decodes one well-formed UTF-8 sequence at s (shortest forms only, no
// surrogates, at most U+10FFFF). Returns the bytes consumed; for an
// ill-formed sequence, the length of its maximal valid prefix (at least 1)
// and U+FFFD.
std::size_t decodeUtf8(const unsigned char* s, char32_t* codePoint) {
    // Leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values past
    // U+10FFFF, so they end in the last branch along with stray continuation bytes.
    const unsigned char lead = s[0];
    std::size_t length;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    char32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // The second byte settles the other exclusions: below 0xA0 after 0xE0 the form would be
        // overlong, above 0x9F after 0xED it would be a surrogate.
        if (lead == 0xE0)
            secondMin = 0xA0;
        else if (lead == 0xED)
            secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // Likewise, below 0x90 after 0xF0 the value would fit three bytes, and above 0x8F after
        // 0xF4 it would pass U+10FFFF.
        if (lead == 0xF0)
            secondMin = 0x90;
        else if (lead == 0xF4)
            secondMax = 0x8F;
    } else {
        *codePoint = kReplacementCharacter;
        return 1;
    }

    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char min = (i == 1) ? secondMin : 0x80;
        const unsigned char max = (i == 1) ? secondMax : 0xBF;
        // The offending byte is left for the next call: E2 82 41 yields one U+FFFD for two bytes,
        // then the letter A. A terminating zero fails this test too, which keeps the loop from
        // reading beyond the text.
        if (s[i] < min || s[i] > max) {
            *codePoint = kReplacementCharacter;
            return i;
        }
        value = (value << 6) | (s[i] & 0x3F);
    }
    *codePoint = value;
    return length;
}

}  // namespace

WindowsCommandLine::WindowsCommandLine(int argc, const char* const* argv, const char* const* envp)
    : _argv(nullptr), _envp(nullptr) {
    std::size_t environmentCount = 0;
    // A null envp counts as an empty environment; its block then holds just the closing null
    // pointer.
    while (envp && envp[environmentCount])
        ++environmentCount;

    _argv = buildPointerBlock(argv, static_cast<std::size_t>(argc), false);
    try {
        _envp = buildPointerBlock(envp, environmentCount, true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the first block
        // has to be freed here.
        std::free(_argv);
        throw;
    }
}

WindowsCommandLine::~WindowsCommandLine() {
    std::free(_argv);
    std::free(_envp);
}

std::string toUtf8String(const std::u16string& wide) {
    if (wide.size() > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("Wide string cannot be more than INT_MAX characters long.");
    std::string result;
    // A lower bound, since each unit yields at least one byte; the string grows for anything
    // longer.
    result.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        // The bounds test comes before the look at the next unit. D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200, which is U+1F600.
        if (isHighSurrogate(unit) && i + 1 < wide.size() && isLowSurrogate(wide[i + 1])) {
            appendUtf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (wide[i + 1] - 0xDC00),
                       &result);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // A surrogate without its partner uses up one unit only, so the unit after it is
            // judged on its own.
            appendUtf8(kReplacementCharacter, &result);
        } else {
            appendUtf8(unit, &result);
        }
    }
    return result;
}

std::u16string toWideString(const char* utf8) {
    std::u16string result;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
    // The text must be non-null and end in a zero byte. decodeUtf8 consumes at least one byte, so
    // the loop always advances.
    while (*s) {
        char32_t codePoint;
        s += decodeUtf8(s, &codePoint);
        appendUtf16(codePoint, &result);
    }
    return result;
}

// The shifted value is cut back to eight bits, so zeros move in and the loop ends after eight
// rounds at most. 0xE2 is 11100010 and gives 3; an ASCII byte gives 0, a continuation byte 1.
int countLeadingOnes(unsigned char c) {
    int count = 0;
    while (c & 0x80) {
        ++count;
        c <<= 1;
    }
    return count;
}

bool isValidUTF8(const char* s) {
    // The number of continuation bytes still owed by the current sequence. E2 82 AC sets it to 2
    // and counts it down to 0; a text ending after E2 82 leaves 1 and is rejected at the end.
    int pendingContinuations = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        const int leadingOnes = countLeadingOnes(*p);
        if (pendingContinuations != 0) {
            if (leadingOnes != 1)
                return false;
            --pendingContinuations;
        } else if (leadingOnes == 1) {
            return false;
        } else if (leadingOnes > 1) {
            // The upper bound also keeps a byte such as 0xFF, with eight leading ones, from
            // opening a sequence.
            if (*p == 0xC0 || *p == 0xC1 || *p > 0xF4)
                return false;
            pendingContinuations = leadingOnes - 1;
        }
    }
    return pendingContinuations == 0;
}

bool isValidUTF8(const std::string& s) {
    return isValidUTF8(s.c_str());
}

bool writeUtf8ToWindowsConsole(const char* utf8, std::size_t byteCount) {
    return platform::writeAllToDescriptor(platform::kStandardOutputDescriptor, utf8, byteCount) ==
        0;
}

void quoteForCommandLine(const std::string& arg, std::ostream& os) {
    // An empty argument needs the quotes, or it would vanish from the command line.
    if (arg.empty()) {
        os << "\"\"";
        return;
    }
    if (arg.find_first_of(" \t\"") == std::string::npos) {
        os << arg;
        return;
    }
    os << '"';
    // Backslashes are held back until the next character is known, because they need doubling only
    // in front of a quote.
    std::string backslashes;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == '\\') {
            backslashes.push_back('\\');
            if (i + 1 == arg.size())
                os << backslashes << backslashes;
        } else if (c == '"') {
            // The held run is doubled and one more backslash escapes the quote itself, so \" comes
            // out as \\\".
            os << backslashes << backslashes << "\\\"";
            backslashes.clear();
        } else {
            os << backslashes << c;
            backslashes.clear();
        }
    }
    os << '"';
}

std::string buildCommandLine(const std::vector<std::string>& argv) {
    std::ostringstream commandLine;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            commandLine << ' ';
        quoteForCommandLine(argv[i], commandLine);
    }
    return commandLine.str();
}

std::string StringSplitter::next() {
    const char* found = std::strstr(_big, _splitter);
    std::string piece;
    // Without another splitter the rest is the last piece, and _big moves onto the terminating
    // zero.
    if (!found) {
        piece = _big;
        _big += piece.size();
    } else {
        piece.assign(_big, found - _big);
        _big = found + std::strlen(_splitter);
    }
    const std::size_t splitterLength = std::strlen(_splitter);
    while (*_big && std::strncmp(_big, _splitter, splitterLength) == 0)
        ++_big;
    return piece;
}

void StringSplitter::split(std::vector<std::string>& out) {
    while (more())
        out.push_back(next());
}

std::vector<std::string> StringSplitter::split(const std::string& big, const std::string& splitter) {
    std::vector<std::string> pieces;
    // The splitter gets pointers into both arguments, which outlive the temporary object.
    StringSplitter(big.c_str(), splitter.c_str()).split(pieces);
    return pieces;
}

void splitString(const std::string& s, std::vector<std::string>* out, char sep) {
    if (s.empty())
        return;
    // Empty fields are kept: "a,,b" gives "a", "", "b", and "a," gives "a" and "". Only an
    // entirely empty input adds nothing.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(sep, start);
        if (end == std::string::npos) {
            out->push_back(s.substr(start));
            return;
        }
        out->push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

void joinStringsWithChar(const std::vector<std::string>& strings, std::string* out, char sep) {
    // Appends, so whatever out already holds stays in front, with no separator between the two.
    out->append(joinStrings(strings, std::string(1, sep)));
}

std::string joinStrings(const std::vector<std::string>& strings, const std::string& sep) {
    std::string joined;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i > 0)
            joined += sep;
        joined += strings[i];
    }
    return joined;
}

// Walks both strings in step and returns -1, 0 or 1 at the first difference. Unless lexOnly is
// set, runs of digits compare as numbers of any length, without conversion and so without
// overflow: "a10" sorts after "a9".
int compareLexNumeric(StringData lhs, StringData rhs, bool lexOnly) {
    const std::size_t lhsSize = lhs.size();
    const std::size_t rhsSize = rhs.size();
    std::size_t i = 0;
    std::size_t j = 0;
    bool startOfComponent = true;

    auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };

    while (i < lhsSize && j < rhsSize) {
        const char x = lhs[i];
        const char y = rhs[j];

        // A dot sorts before every other byte, so "a.b" comes before "a-b" although '-' has the
        // smaller code. Equal dots open a new component.
        if (x == '.') {
            if (y != '.')
                return -1;
            ++i;
            ++j;
            startOfComponent = true;
            continue;
        }
        if (y == '.')
            return 1;

        // The byte 0xFF sorts after everything else; this must come before the signed comparison
        // below, where it would be -1.
        const bool xIsLast = static_cast<unsigned char>(x) == 0xFF;
        const bool yIsLast = static_cast<unsigned char>(y) == 0xFF;
        if (xIsLast && !yIsLast)
            return 1;
        if (yIsLast && !xIsLast)
            return -1;

        if (!lexOnly) {
            const bool xIsDigit = isDigit(x);
            const bool yIsDigit = isDigit(y);
            if (xIsDigit && !yIsDigit)
                return 1;
            if (yIsDigit && !xIsDigit)
                return -1;
            if (xIsDigit && yIsDigit) {
                // Leading zeros are dropped only at the start of a component: "007" equals "7",
                // but "a01" sorts after "a1" because its run is longer.
                if (startOfComponent) {
                    while (i < lhsSize && lhs[i] == '0')
                        ++i;
                    while (j < rhsSize && rhs[j] == '0')
                        ++j;
                }
                std::size_t lhsEnd = i;
                while (lhsEnd < lhsSize && isDigit(lhs[lhsEnd]))
                    ++lhsEnd;
                std::size_t rhsEnd = j;
                while (rhsEnd < rhsSize && isDigit(rhs[rhsEnd]))
                    ++rhsEnd;
                const std::size_t lhsRun = lhsEnd - i;
                const std::size_t rhsRun = rhsEnd - j;
                // Without leading zeros the longer run is the larger number; runs of equal length
                // are decided by their first differing digit.
                if (lhsRun != rhsRun)
                    return lhsRun > rhsRun ? 1 : -1;
                for (std::size_t k = 0; k < lhsRun; ++k) {
                    if (lhs[i + k] != rhs[j + k])
                        return lhs[i + k] < rhs[j + k] ? -1 : 1;
                }
                i = lhsEnd;
                j = rhsEnd;
                startOfComponent = false;
                continue;
            }
        }

        // Compared as signed, so bytes from 0x80 to 0xFE sort before ASCII, unlike in
        // StringData::compare.
        const signed char sx = static_cast<signed char>(x);
        const signed char sy = static_cast<signed char>(y);
        if (sy < sx)
            return 1;
        if (sx < sy)
            return -1;
        ++i;
        ++j;
        startOfComponent = false;
    }

    // One side is used up, so the other is greater if it goes on, unless its next byte is zero.
    if (i < lhsSize && lhs[i] != '\0')
        return 1;
    if (j < rhsSize && rhs[j] != '\0')
        return -1;
    return 0;
}

int compareVersionStrings(StringData stored, StringData test) {
    if (stored == test)
        return 0;
    // A version followed by '-' and a suffix comes before the plain version, so "2.4.0" against
    // "2.4.0-rc1" gives 1; by length alone the longer one would be greater.
    if (stored.size() < test.size() && test.startsWith(stored) && test[stored.size()] == '-')
        return 1;
    if (test.size() < stored.size() && stored.startsWith(test) && stored[test.size()] == '-')
        return -1;
    return compareLexNumeric(stored, test, false);
}

std::string toLowerCase(StringData text) {
    std::string lower = text.toString();
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

long long parseLL(const char* n) {
    if (!n || !*n)
        uassertFailed(13307, "cannot convert empty string to long long");
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise pass
    // for a failure of this call.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(n, &end, 10);
    // Refuses text without digits, values out of range and trailing characters, as in "12x";
    // strtoll itself accepts leading blanks and a sign.
    if (end == n || errno == ERANGE || *end != '\0')
        uassertFailed(13306, "could not convert string to long long");
    return value;
}

}  // namespace telvo
