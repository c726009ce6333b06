/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters at a time. The two
 * stream overloads do all the work; the string overloads pass through them and collect the output
 * in a stringstream. Both directions share one constexpr alphabet, whose layout is checked when
 * this is compiled, so a damaged table stops the build.
 */
#include "telvo/foundation/base64.h"

#include <ostream>
#include <sstream>

#include "telvo/foundation/assert_util.h"

namespace telvo::base64 {

namespace {

constexpr Alphabet kAlphabet;

// What the encoding table promises: 64 characters, and the upper-case letters
// are the lower-case ones 26 places later.
constexpr bool alphabetIsWellFormed() {
    // The literal's size counts its terminating NUL, hence the minus 1.
    if (sizeof(Alphabet::kEncode) - 1 != 64)
        return false;
    for (int i = 0; i < 26; ++i) {
        if (Alphabet::kEncode[i] != Alphabet::kEncode[i + 26] - 'a' + 'A')
            return false;
    }
    return true;
}
static_assert(alphabetIsWellFormed());

constexpr int kInvalidBase64Code = 10270;

}  // namespace

void encode(std::ostream& out, const char* bytes, int length) {
    // Read as unsigned, since a negative char such as 0xFF would be sign-extended and spill ones
    // into the rest of the group.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    for (int i = 0; i < length; i += 3) {
        const int available = length - i < 3 ? length - i : 3;
        // Missing bytes count as zero bits. "f" (0x66) gives the group 0x660000, whose first two
        // sextets are 25 and 32, so "Zg", and the padding completes "Zg==".
        const unsigned group = (static_cast<unsigned>(data[i]) << 16) |
                               (available > 1 ? static_cast<unsigned>(data[i + 1]) << 8 : 0) |
                               (available > 2 ? static_cast<unsigned>(data[i + 2]) : 0);
        out << kAlphabet.encode((group >> 18) & 0x3F) << kAlphabet.encode((group >> 12) & 0x3F);
        out << (available > 1 ? kAlphabet.encode((group >> 6) & 0x3F) : '=');
        out << (available > 2 ? kAlphabet.encode(group & 0x3F) : '=');
    }
}

std::string encode(const char* bytes, int length) {
    std::stringstream text;
    encode(text, bytes, length);
    return text.str();
}

std::string encode(const std::string& bytes) {
    return encode(bytes.data(), static_cast<int>(bytes.size()));
}

void decode(std::ostream& out, const std::string& text) {
    // Checked before anything is written, so a refused text leaves the stream as it was. It also
    // keeps the reads up to i + 3 below within the text.
    uassert(kInvalidBase64Code, "invalid base64", text.size() % 4 == 0);
    for (std::string::size_type i = 0; i < text.size(); i += 4) {
        const unsigned v0 = kAlphabet.decode(text[i]);
        const unsigned v1 = kAlphabet.decode(text[i + 1]);
        const unsigned v2 = kAlphabet.decode(text[i + 2]);
        const unsigned v3 = kAlphabet.decode(text[i + 3]);
        // v0 is at most 63, so the shifted value is at most 252 and fits a byte. The two later
        // bytes need the mask to drop bits already written from the sextet before.
        out.put(static_cast<char>((v0 << 2) | (v1 >> 4)));
        // Padding is looked for in each group, not just the last, and only from the end of the
        // group: "A=A=" still gives two bytes.
        if (text[i + 3] == '=' && text[i + 2] == '=')
            continue;
        out.put(static_cast<char>(((v1 << 4) | (v2 >> 2)) & 0xFF));
        if (text[i + 3] == '=')
            continue;
        out.put(static_cast<char>(((v2 << 6) | v3) & 0xFF));
    }
}

std::string decode(const std::string& text) {
    std::stringstream bytes;
    decode(bytes, text);
    return bytes.str();
}

}  // namespace telvo::base64
