/*
 * Drives BufReader over short in-memory strings: one test chains calls that all fit and ends
 * exactly at the last byte, the other gives a fresh reader one call that cannot fit.
 */
#include "telvo/util/buf_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace telvo {
namespace {

TEST(BufReaderTest, ReadsPeeksAndSkipsWithinTheRange) {
    // Explicit lengths keep the embedded zero bytes, giving nine bytes in all; the cursor goes 0,
    // 4, 6, 8, back to 6, then 7 and 9.
    const std::string bytes = std::string("\x01\x00\x00\x00", 4) + "ab" + std::string("c\0d", 3);
    BufReader reader(bytes.data(), bytes.size());
    std::int32_t peeked = 0;
    reader.peek(peeked);
    EXPECT_EQ(1, peeked);
    EXPECT_EQ(0u, reader.offset());
    EXPECT_EQ(1, reader.read<std::int32_t>());
    EXPECT_EQ(bytes.data() + 4, reader.skip(2));
    EXPECT_EQ("c", reader.readCStr().toString());
    EXPECT_EQ(1u, reader.remaining());
    reader.rewind(2);
    EXPECT_EQ('c', reader.read<char>());
    reader.skip(2);
    EXPECT_TRUE(reader.atEof());
}

TEST(BufReaderTest, PassingTheEndThrowsEofAndLeavesThePosition) {
    const std::string bytes("abc");
    const struct {
        const char* name;
        void (*op)(BufReader&);
    } cases[] = {
        {"read", [](BufReader& r) { r.read<std::int32_t>(); }},
        {"peek", [](BufReader& r) { std::int64_t v; r.peek(v); }},
        {"skip", [](BufReader& r) { r.skip(4); }},
        {"text without a zero byte", [](BufReader& r) { r.readCStr(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zero that ends the std::string lies outside the three-byte range, so readCStr cannot
        // find it.
        BufReader reader(bytes.data(), bytes.size());
        try {
            c.op(reader);
            ADD_FAILURE() << "nothing thrown";
        } catch (const BufReader::eof& e) {
            EXPECT_STREQ("BufReader eof", e.what());
        }
        EXPECT_EQ(0u, reader.offset());
    }
}

}  // namespace
}  // namespace telvo
