/*
 * Checks the Base64 functions against known texts, by round trips over all byte values, through
 * the stream overloads and with malformed input. The last test fixes the lenient contract: a wrong
 * length throws and writes nothing, while a foreign character decodes as zero bits.
 */
#include "telvo/foundation/base64.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(Base64Test, KnownEncodings) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // RFC 4648's test vectors.
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        // Comparing a const char* with a std::string compares the contents, not the pointers.
        EXPECT_EQ(c.text, base64::encode(std::string(c.bytes)));
        EXPECT_EQ(c.bytes, base64::decode(c.text));
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    // The prefixes of 0 to 256 bytes cover every remainder modulo 3, and the longer ones carry NUL
    // and bytes above 0x7F through both directions.
    for (std::size_t length = 0; length <= bytes.size(); length += 1) {
        const std::string piece = bytes.substr(0, length);
        const std::string text = base64::encode(piece.data(), static_cast<int>(piece.size()));
        ASSERT_EQ(0u, text.size() % 4);
        EXPECT_EQ(piece, base64::decode(text)) << length;
    }
    // One, two and three bytes end in two, one and no padding characters.
    EXPECT_EQ("/w==", base64::encode("\xff", 1));
    // 0xFFFF splits into the sextets 63, 63 and 60, the last filled up with two zero bits, hence
    // "//8" and one padding character.
    EXPECT_EQ("//8=", base64::encode("\xff\xff", 2));
    EXPECT_EQ("////", base64::encode("\xff\xff\xff", 3));
}

TEST(Base64Test, StreamForms) {
    std::ostringstream encoded;
    base64::encode(encoded, "foobar", 6);
    EXPECT_EQ("Zm9vYmFy", encoded.str());
    std::ostringstream decoded;
    base64::decode(decoded, "Zm9vYg==");
    EXPECT_EQ("foob", decoded.str());
}

TEST(Base64Test, OnlyTheLengthIsRefused) {
    for (const char* text : {"Zm9", "Zm9vY", "A", "AAAAAA"}) {
        try {
            // If this returns instead of throwing, the next line fails the test; without that line
            // a missing exception would pass unnoticed.
            base64::decode(std::string(text));
            ADD_FAILURE() << text << " decoded";
        } catch (const UserException& e) {
            EXPECT_EQ(10270, e.getCode());
            EXPECT_STREQ("invalid base64", e.what());
        }
    }
    std::ostringstream untouched;
    EXPECT_THROW(base64::decode(untouched, "Zm9vY"), UserException);
    EXPECT_EQ("", untouched.str());
    // Characters outside the alphabet count as 'A'.
    EXPECT_EQ(std::string(3, '\0'), base64::decode("****"));
    EXPECT_EQ(std::string(3, '\0'), base64::decode("AAAA"));
    // Only the last character counts as padding here, so two bytes come out; the '=' in second
    // place is just a 0. The explicit length keeps the NULs in the expected string.
    EXPECT_EQ(std::string("\0\0", 2), base64::decode("A=A="));
}

}  // namespace
}  // namespace telvo
