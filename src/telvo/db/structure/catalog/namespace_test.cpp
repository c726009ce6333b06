/*
 * Pins down three things about a namespace name: the bytes it occupies, the hash computed from
 * them, and the names derived from it for extra blocks. The length tests work at the exact
 * boundary, pairing the longest accepted input with one a byte longer, and the error tests fix
 * both code and message text. The hash is checked against literal values and then against a plain
 * loop that recomputes it.
 */
#include "telvo/db/structure/catalog/namespace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(Namespace, AssignmentZeroFillsAndKeepsAtMost127Bytes) {
    Namespace ns("test.foo");
    char bytes[128];
    // Copying the raw object exposes the bytes behind the terminator, which toString would not
    // show.
    std::memcpy(bytes, &ns, sizeof(bytes));
    EXPECT_STREQ(bytes, "test.foo");
    for (std::size_t i = 8; i < sizeof(bytes); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(ns.size(), 8u);
    EXPECT_EQ(ns.toString(), "test.foo");

    const std::string longest(127, 'n');
    EXPECT_EQ(Namespace(longest).toString(), longest);
    try {
        Namespace tooLong(std::string(128, 'n'));
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 10080);
        EXPECT_EQ(std::string(e.what()), "ns name too long, max size is 127 bytes");
    }
    try {
        // The explicit length carries the NUL and the c behind it; a bare literal would end at
        // a.b.
        Namespace embedded(StringData("a.b\0c", 5));
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 17380);
        EXPECT_EQ(std::string(e.what()), "ns name can't contain embedded '");
    }
}

TEST(Namespace, HashRule) {
    // h = h * 131 + byte (signed), wrapping; then bit 31 and 27 cleared and
    // bit 27 set.
    struct Case {
        const char* name;
        unsigned hash;
    };
    const Case cases[] = {
        {"", 0x08000000},
        {"a", 0x08000061},
        {"ab", 0x08003205},      // 97 * 131 + 98 = 12805
        {"\xff", 0x7fffffff},   // -1 as a signed byte
        {"\x80\x80", 0x7fffbe00},  // -128 * 131 - 128, bit 27 set
    };
    for (const Case& c : cases) {
        // For the byte 0xff, h is 0xffffffff, masking gives 0x77ffffff, and setting bit 27 gives
        // 0x7fffffff.
        EXPECT_EQ(static_cast<unsigned>(Namespace(c.name).hash()), c.hash) << c.name;
        EXPECT_EQ(static_cast<unsigned>(Namespace::hashOf(c.name)), c.hash) << c.name;
    }
}

TEST(Namespace, HashOfMatchesTheByteByByteRuleAtEveryLength) {
    // Every length from empty to a whole name's room, so that every count
    // of bytes left over after steps of four is met, over bytes of both
    // signs.
    std::string bytes;
    std::uint32_t seed = 12345;
    // Each pass appends one byte at its end, so bytes holds exactly length bytes here.
    for (std::size_t length = 0; length <= 128; ++length) {
        std::uint32_t h = 0;
        for (const char byte : bytes)
            h = h * 131 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte)));
        const std::uint32_t expected = (h & 0x77ffffff) | 0x08000000;
        ASSERT_EQ(static_cast<std::uint32_t>(Namespace::hashOf(StringData(bytes.data(), bytes.size()))), expected)
            << length;
        // The fixed seed makes a failure repeatable; the byte comes from bits 16 to 23, as the low
        // bits of such a generator repeat quickly.
        seed = seed * 1103515245 + 12345;
        bytes.push_back(static_cast<char>(seed >> 16));
    }
}

TEST(Namespace, ExtraBlockNames) {
    const Namespace ns("test.foo");
    EXPECT_EQ(ns.extraName(0), "test.foo$extra");
    EXPECT_EQ(ns.extraName(1), "test.foo$extrb");
    // The suffix takes 6 bytes, so 121 + 6 just reaches 127, while 122 makes 128 and throws.
    const Namespace longName(std::string(121, 'x'));
    EXPECT_EQ(longName.extraName(0).size(), 127u);
    const Namespace tooLong(std::string(122, 'x'));
    try {
        tooLong.extraName(0);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 10348);
        EXPECT_EQ(std::string(e.what()), "$extra: ns name too long");
    }
}

}  // namespace
}  // namespace telvo
