// Base64 (RFC 4648, with padding) for binary values in the JSON forms of
// documents, SASL payloads and binary values handed to scripts.
//
// Decoding is lenient about content and strict about length only: a text
// whose length is not a multiple of 4 fails (user assertion 10270 "invalid
// base64"), while a character outside the alphabet counts as 0, the value of
// 'A'. Pure; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace telvo::base64 {

// The encoding table and its inverse.
class Alphabet {
public:
    static constexpr char kEncode[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    constexpr Alphabet() : _decode() {
        for (int i = 0; i < 64; ++i)
            _decode[static_cast<unsigned char>(kEncode[i])] = static_cast<std::uint8_t>(i);
    }

    // A character's position 0 to 63; every other byte ('=' included) is 0.
    constexpr std::uint8_t decode(char c) const {
        return _decode[static_cast<unsigned char>(c)];
    }

    constexpr char encode(int sixBits) const {
        return kEncode[sixBits];
    }

private:
    std::array<std::uint8_t, 256> _decode;
};

std::string encode(const char* bytes, int length);
std::string encode(const std::string& bytes);
void encode(std::ostream& out, const char* bytes, int length);

std::string decode(const std::string& text);
void decode(std::ostream& out, const std::string& text);

}  // namespace telvo::base64
