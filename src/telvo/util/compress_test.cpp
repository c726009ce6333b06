/*
 * Compresses sample blocks through both the buffer and the string form and expects identical
 * bytes. Restoring must give back the input. Damaged copies of the mixed block, and inputs too
 * short to be a block, must make uncompress answer false.
 */
#include "telvo/util/compress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvo {
namespace {

TEST(CompressTest, MaxCompressedLength) {
    EXPECT_EQ(32u, maxCompressedLength(0));
    // The division is an integer one: 6000 gives 32 + 6000 + 1000, while 5 / 6 adds nothing.
    EXPECT_EQ(7032u, maxCompressedLength(6000));
    EXPECT_EQ(32u + 5u, maxCompressedLength(5));
}

// Blocks of several shapes: empty, incompressible, highly repetitive, and
// larger than snappy's internal 64 KiB fragments.
std::vector<std::string> sampleBlocks() {
    std::string mixed;
    unsigned state = 12345;
    for (int i = 0; i < 200000; ++i) {
        // Unsigned arithmetic wraps, so the fixed seed yields the same bytes on each run; every
        // third byte comes from it, the others from "journal" by i % 7.
        state = state * 1103515245 + 12345;
        mixed += (i % 3 == 0) ? static_cast<char>(state >> 16) : "journal"[i % 7];
    }
    return {"", "x", std::string("\0\x01\xff\0", 4), std::string(100000, 'a'), mixed};
}

TEST(CompressTest, CompressRoundTrips) {
    for (const std::string& block : sampleBlocks()) {
        SCOPED_TRACE(block.size());
        std::vector<char> buffer(maxCompressedLength(block.size()));
        std::size_t compressedLength = 0;
        compress(block.data(), block.size(), buffer.data(), &compressedLength);
        ASSERT_LE(compressedLength, buffer.size());

        // The old content shows that uncompress replaces the output instead of appending to it.
        std::string restored = "stale";
        ASSERT_TRUE(uncompress(buffer.data(), compressedLength, &restored));
        EXPECT_EQ(block, restored);

        std::string asString;
        EXPECT_EQ(compressedLength, compressToString(block.data(), block.size(), &asString));
        EXPECT_EQ(std::string(buffer.data(), compressedLength), asString);
    }
}

TEST(CompressTest, RepetitiveInputShrinks) {
    const std::string block(100000, 'a');
    std::string compressed;
    EXPECT_LT(compressToString(block.data(), block.size(), &compressed), block.size() / 10);
}

TEST(CompressTest, DamagedBlocksAreRefused) {
    const std::string block = sampleBlocks().back();
    std::string compressed;
    compressToString(block.data(), block.size(), &compressed);

    // The block is 200000 bytes, between 2^14 and 2^21, so its length varint takes three bytes;
    // exactly those are swapped for a five-byte varint of 0xffffffff.
    std::string hugeLength = compressed;
    // A length header claiming about 4 GiB in front of a small body.
    hugeLength.replace(0, 3, std::string("\xff\xff\xff\xff\x0f", 5));

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", compressed.substr(0, compressed.size() / 2)},
        {"last byte missing", compressed.substr(0, compressed.size() - 1)},
        {"empty", ""},
        {"unterminated length varint", std::string("\xff\xff", 2)},
        {"length beyond the body", hugeLength},
        {"trailing garbage", compressed + "zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // Only the return value is checked, as a refusal leaves the output unspecified.
        EXPECT_FALSE(uncompress(c.bytes.data(), c.bytes.size(), &out));
    }
}

}  // namespace
}  // namespace telvo
