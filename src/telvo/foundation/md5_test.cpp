/*
 * Checks the digests against known values, then checks that the way the input is cut up does not
 * change them. digestOf appends a text in a single call and serves as the reference for the
 * streamed pieces.
 */
#include "telvo/foundation/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace telvo {
namespace {

std::string digestOf(const std::string& text) {
    MD5State state;
    md5Init(&state);
    md5Append(&state, text.data(), static_cast<int>(text.size()));
    md5digest digest;
    md5Finish(&state, digest);
    return digestToHex(digest);
}

TEST(MD5Test, KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    };
    // RFC 1321's test suite, plus texts that end exactly at and around the
    // padding boundaries (55, 56 and 64 bytes).
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    // The text's length is printed on failure, which tells the cases apart without printing long
    // runs of one letter.
    for (const Case& c : cases)
        EXPECT_EQ(c.digest, digestOf(c.text)) << c.text.size();
}

TEST(MD5Test, PiecesGiveTheSameDigestAsTheWhole) {
    const std::string text(300, 'x');
    const std::string whole = digestOf(text);
    // The lengths reach different paths of md5Append: 1 only ever fills buf, 63 leaves it one byte
    // short, 64 bypasses it until the tail, 65 leaves a byte over, and 128 gives two blocks in one
    // call. As 300 is a multiple of 1 alone among them, the other runs end in a shorter piece.
    for (int pieceLength : {1, 7, 63, 64, 65, 128}) {
        MD5State state;
        md5Init(&state);
        for (std::size_t offset = 0; offset < text.size(); offset += pieceLength) {
            const int length =
                static_cast<int>(std::min<std::size_t>(pieceLength, text.size() - offset));
            md5Append(&state, text.data() + offset, length);
        }
        md5digest digest;
        md5Finish(&state, digest);
        EXPECT_EQ(whole, digestToHex(digest)) << pieceLength;
    }
}

TEST(MD5Test, NonPositiveLengthsAddNothing) {
    MD5State state;
    md5Init(&state);
    md5Append(&state, "abc", 3);
    MD5State before;
    // The whole state is copied, so the comparison below would also notice a change to the count
    // or to buf, not just to the chaining values.
    std::memcpy(&before, &state, sizeof(state));
    md5Append(&state, "zzz", -3);
    md5Append(&state, "zzz", 0);
    EXPECT_EQ(0, std::memcmp(&before, &state, sizeof(state)));
    md5digest digest;
    md5Finish(&state, digest);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", digestToHex(digest));
}

TEST(MD5Test, PartsDigestAsTheirConcatenation) {
    EXPECT_EQ(md5HexOfParts({"abc"}), "900150983cd24fb0d6963f7d28e17f72");
    // The empty part reaches md5Append with length 0 and must not disturb the bytes around it. The
    // empty list below digests padding alone.
    EXPECT_EQ(md5HexOfParts({"a", "", "bc"}), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5HexOfParts({}), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace telvo
