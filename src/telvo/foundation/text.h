// Text tools shared by the whole system, which keeps all its text in UTF-8:
// the command line in UTF-8, UTF-8 <-> UTF-16 conversion (char16_t; the
// platform's wchar_t is 32 bits) and a validity test, console output,
// command-line quoting, splitting and joining, lower-casing, the
// numeric-aware comparison of names and versions, and strict text-to-long-long
// conversion.
// Everything here is reentrant; the splitter borrows its texts.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/foundation/string_data.h"

namespace telvo {

// The program's arguments and environment as UTF-8 C strings in two blocks
// owned by this object: argv() holds exactly argc pointers, envp() the
// entries followed by a null pointer. The process already receives UTF-8, so
// the texts are copied unchanged.
class WindowsCommandLine {
public:
    WindowsCommandLine(int argc, const char* const* argv, const char* const* envp);
    ~WindowsCommandLine();

    WindowsCommandLine(const WindowsCommandLine&) = delete;
    WindowsCommandLine& operator=(const WindowsCommandLine&) = delete;

    char** argv() const {
        return _argv;
    }
    char** envp() const {
        return _envp;
    }

private:
    char** _argv;
    char** _envp;
};

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD. Throws std::length_error
// for more than INT_MAX code units.
std::string toUtf8String(const std::u16string& wide);

// UTF-8 to UTF-16, up to the NUL. An invalid sequence becomes U+FFFD.
std::u16string toWideString(const char* utf8);

// Lead bytes and continuations in order; overlong three- and four-byte forms
// and encoded surrogates pass.
bool isValidUTF8(const char* s);
bool isValidUTF8(const std::string& s);

// The class of a UTF-8 byte: 0 below 0x80, else its number of leading ones.
int countLeadingOnes(unsigned char c);

// Writes the UTF-8 bytes to standard output; true when all of them got out.
bool writeUtf8ToWindowsConsole(const char* utf8, std::size_t byteCount);

// One argument quoted by the rules of a Windows command line.
void quoteForCommandLine(const std::string& arg, std::ostream& os);
std::string buildCommandLine(const std::vector<std::string>& argv);

// Splits at a separator text; a run of separators right after a split point
// is skipped one character at a time. Both texts are borrowed.
class StringSplitter {
public:
    StringSplitter(const char* big, const char* splitter) : _big(big), _splitter(splitter) {}

    std::string next();

    void split(std::vector<std::string>& out);

    static std::vector<std::string> split(const std::string& big, const std::string& splitter);

private:
    bool more() const {
        return _big[0] != 0;
    }

    const char* _big;
    const char* _splitter;
};

// Every piece between separators, empty ones included; nothing for "".
void splitString(const std::string& s, std::vector<std::string>* out, char sep);
void joinStringsWithChar(const std::vector<std::string>& strings, std::string* out, char sep);
std::string joinStrings(const std::vector<std::string>& strings, const std::string& sep);

// A copy of the text with every byte passed through the C library's tolower
// (in the "C" locale the process runs in, only A to Z change).
std::string toLowerCase(StringData text);

// Negative, 0 or positive. Unless lexOnly, digit runs compare as numbers and
// leading zeros of a dot-separated component are skipped; '.' sorts first and
// 0xFF last.
int compareLexNumeric(StringData lhs, StringData rhs, bool lexOnly = false);

class LexNumericLess {
public:
    explicit LexNumericLess(bool lexOnly = false) : _lexOnly(lexOnly) {}
    bool operator()(StringData lhs, StringData rhs) const {
        return compareLexNumeric(lhs, rhs, _lexOnly) < 0;
    }

private:
    bool _lexOnly;
};

// Version texts: a release sorts after its pre-releases ("1.3.2-rc0" before
// "1.3.2"), otherwise compareLexNumeric.
int compareVersionStrings(StringData stored, StringData test);

// Base-10 text to long long. uassert 13307 for the empty text, 13306 when no
// number, an out-of-range one, or trailing characters.
long long parseLL(const char* n);

}  // namespace telvo
