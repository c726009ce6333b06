/*
 * Tests of buffer growth, limits, reuse and ownership, then of the text builder's number formats.
 * Growth cases check exact capacities, since the doubling rule restarts at 64 and a block may move
 * on any append that does not fit. Comparing data pointers before and after an operation shows
 * whether the block was kept, and limit tests also confirm that a refused growth changes nothing.
 * The text tests compare whole strings, so leftover reserve bytes or a stray terminating zero
 * would be noticed.
 */
#include "telvo/bson/util/builder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace telvo {
namespace {

// Runs fn, which must throw a MsgAssertionException, and returns it.
template <class Fn>
MsgAssertionException expectMsgAssertion(Fn fn) {
    try {
        fn();
    } catch (const MsgAssertionException& e) {
        return e;
    }
    ADD_FAILURE() << "no MsgAssertionException thrown";
    // ADD_FAILURE does not leave the function, so a value must still be returned; its code 0 also
    // fails the caller's check for a real code.
    return MsgAssertionException(0, "");
}

TEST(BufBuilder, GrowsToSmallestPowerOfTwoFrom64) {
    struct Case {
        int initialSize;
        int prefill;
        int append;
        int expectedCapacity;
    };
    const std::vector<Case> cases = {
        {0, 0, 1, 64},       // no buffer yet: the first append allocates
        {0, 0, 64, 64},
        {0, 0, 65, 128},
        {0, 0, 1000, 1024},
        {512, 512, 600, 2048},  // 1112 needed: doubling restarts at 64
        {100, 100, 1, 128},     // capacity that is no power of two
        {512, 0, 512, 512},     // fits: no reallocation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "initial " << c.initialSize << " prefill " << c.prefill
                                        << " append " << c.append);
        BufBuilder b(c.initialSize);
        // With no initial size, the block must not exist until the first append.
        if (c.initialSize <= 0) {
            EXPECT_EQ(nullptr, b.buf());
            EXPECT_EQ(0, b.capacity());
        }
        // Sized for both appends, so either can read from its start. The prefill brings the buffer
        // to the state from which the second append has to grow.
        std::vector<char> bytes(c.prefill + c.append, 'x');
        b.appendBuf(bytes.data(), c.prefill);
        b.appendBuf(bytes.data(), c.append);
        EXPECT_EQ(c.expectedCapacity, b.capacity());
        EXPECT_EQ(c.prefill + c.append, b.length());
    }
}

TEST(BufBuilder, GrowthKeepsWrittenBytes) {
    BufBuilder b(0);
    // Single-byte appends pass through every capacity from 64 to 8192, so the contents survive
    // seven reallocations. The pattern repeats every 251 bytes, which divides no power of two, so
    // bytes displaced by a block size would not match.
    for (int i = 0; i < 5000; ++i)
        b.putNumber(static_cast<char>(i % 251));
    ASSERT_EQ(5000, b.length());
    EXPECT_EQ(8192, b.capacity());
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(static_cast<char>(i % 251), b.buf()[i]) << i;
}

TEST(BufBuilder, ExactlySixtyFourMegabytesIsAllowed) {
    BufBuilder b(0);
    // grow only counts the bytes; the test needs the capacity, not the contents. A limit check
    // using < instead of <= would fail here.
    b.grow(kBufferMaxSize);
    EXPECT_EQ(67108864, b.capacity());
    EXPECT_EQ(67108864, b.length());
}

TEST(BufBuilder, GrowingPastSixtyFourMegabytesFailsAndLeavesBuilderAsItWas) {
    struct Case {
        int prefill;
        long long append;
        std::string expectedSize;
    };
    // The message names the power of two that was refused, not the bytes requested: 67108865
    // doubles up to 134217728. In the last row 1000 + INT_MAX is 2147484647, just above 2^31, so
    // the doubling goes on to 2^32.
    const std::vector<Case> cases = {
        {0, 67108865LL, "134217728"},
        {67108864, 1, "134217728"},
        {1000, INT_MAX, "4294967296"},  // the needed size no longer fits an int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefill);
        BufBuilder b(0);
        if (c.prefill > 0)
            b.grow(c.prefill);
        // These must survive the failure. The capacity is computed before the block is touched,
        // and grow stores the new length only after reallocation succeeds.
        const int capacityBefore = b.capacity();
        const char* dataBefore = b.buf();
        const MsgAssertionException e =
            expectMsgAssertion([&] { b.grow(static_cast<int>(c.append)); });
        EXPECT_EQ(13548, e.getCode());
        EXPECT_EQ("BufBuilder attempted to grow() to " + c.expectedSize +
                      " bytes, past the 64MB limit.",
                  std::string(e.what()));
        EXPECT_EQ(c.prefill, b.length());
        EXPECT_EQ(capacityBefore, b.capacity());
        EXPECT_EQ(dataBefore, b.buf());
    }
}

TEST(BufBuilder, ResetWithMaxSizeShrinksOnlyLargerBuffers) {
    struct Case {
        int maxSize;
        int expectedCapacity;
    };
    // Only the first row shrinks the buffer: 8192 is above the capacity of 4096, 0 means no limit,
    // and 4096 is equal, not below.
    for (const Case& c : std::vector<Case>{{1024, 1024}, {8192, 4096}, {0, 4096}, {4096, 4096}}) {
        SCOPED_TRACE(c.maxSize);
        BufBuilder b(4096);
        b.grow(100);
        b.reset(c.maxSize);
        EXPECT_EQ(0, b.length());
        EXPECT_EQ(c.expectedCapacity, b.capacity());
        b.putNumber(7);  // the new block is usable
        EXPECT_EQ(4, b.length());
    }
}

TEST(BufBuilder, ResetKeepsBuffer) {
    BufBuilder b(256);
    b.grow(200);
    // The same address after reset shows that the block was kept, not replaced by one of equal
    // size.
    const char* data = b.buf();
    b.reset();
    EXPECT_EQ(0, b.length());
    EXPECT_EQ(256, b.capacity());
    EXPECT_EQ(data, b.buf());
}

TEST(BufBuilder, NumbersAreLittleEndian) {
    BufBuilder b;
    // A char literal selects the one-byte overload, which leaves the following numbers unaligned.
    // The widths add up to 1 + 4 + 4 + 8 + 8 + 8 = 33 bytes.
    b.putNumber('A');
    b.putNumber(0x01020304);
    b.putNumber(0xF1F2F3F4u);
    b.putNumber(0x0102030405060708LL);
    b.putNumber(0xF1F2F3F4F5F6F7F8ULL);
    // The bit pattern of 1.0 is 0x3FF0000000000000, so its two nonzero bytes come last.
    b.putNumber(1.0);
    const std::vector<unsigned char> expected = {
        'A',  0x04, 0x03, 0x02, 0x01, 0xF4, 0xF3, 0xF2, 0xF1, 0x08, 0x07, 0x06, 0x05,
        0x04, 0x03, 0x02, 0x01, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};
    ASSERT_EQ(static_cast<int>(expected.size()), b.length());
    EXPECT_EQ(0, std::memcmp(expected.data(), b.buf(), expected.size()));
}

TEST(BufBuilder, PutStringWithAndWithoutEndingNull) {
    BufBuilder b;
    b.putString("ab");
    b.putString(StringData("cd"), false);
    // The explicit length carries the zero byte inside the text; a length found by strlen would
    // stop after "e".
    b.putString(StringData("e\0f", 3));
    b.putString("");
    // 3 bytes for "ab", 2 for "cd", 4 for the three-byte text and 1 for the empty one, whose
    // ending zero is still written.
    EXPECT_EQ(std::string("ab\0cde\0f\0\0", 10), std::string(b.buf(), b.length()));
}

TEST(BufBuilder, SetLengthTakesBackBytesAndAdvanceSkipsThem) {
    BufBuilder b;
    b.putNumber(1);
    b.advance(4);
    EXPECT_EQ(8, b.length());
    // Drops the four skipped bytes, so the next int lands at offset 4, not 8.
    b.setLength(4);
    b.putNumber(2);
    int second = 0;
    std::memcpy(&second, b.buf() + 4, 4);
    EXPECT_EQ(2, second);
}

TEST(BufBuilder, PutRecordAppendsRawBytes) {
    struct Record {
        unsigned char bytes[12];
    };
    Record r;
    for (int i = 0; i < 12; ++i)
        r.bytes[i] = static_cast<unsigned char>(0xA0 + i);
    BufBuilder b;
    // One byte in front puts the record at offset 1, showing that it is appended without padding.
    b.putNumber('x');
    b.putRecord(r);
    ASSERT_EQ(13, b.length());
    EXPECT_EQ(0, std::memcmp(r.bytes, b.buf() + 1, 12));
}

TEST(BufBuilder, ReleaseBufferHandsOverTheBlock) {
    char* block;
    {
        BufBuilder b;
        b.putString("kept");
        // Release sets the builder's pointer to null, so the destructor at the end of this scope
        // frees nothing.
        block = b.releaseBuffer();
        EXPECT_EQ(nullptr, b.buf());
    }
    EXPECT_STREQ("kept", block);  // still alive after the builder's destructor
    // std::free matches the heap allocator behind BufBuilder; the test owns the block now.
    std::free(block);
}

TEST(InlineBufBuilder, StaysInlineUpTo512BytesThenCopiesToHeap) {
    InlineBufBuilder b;
    const char* object = reinterpret_cast<const char*>(&b);
    // The inline space is a member of the builder, so an address within the object's bytes means
    // that no heap block is in use.
    const auto insideObject = [&](const char* p) {
        return p >= object && p < object + sizeof(b);
    };
    EXPECT_TRUE(insideObject(b.buf()));
    EXPECT_EQ(512, b.capacity());
    // Fills the inline space to its last byte; exactly 512 must not yet cause a move.
    for (int i = 0; i < 512; ++i)
        b.putNumber(static_cast<char>(i));
    EXPECT_TRUE(insideObject(b.buf()));

    // Byte 513 forces the move: the inline contents are copied to a heap block and the capacity
    // doubles to 1024.
    b.putNumber('!');
    EXPECT_FALSE(insideObject(b.buf()));
    EXPECT_EQ(1024, b.capacity());
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(static_cast<char>(i), b.buf()[i]) << i;
    EXPECT_EQ('!', b.buf()[512]);

    // Further growth is a heap reallocation that keeps the bytes too.
    b.grow(3000);
    // 513 + 3000 = 3513 bytes, rounded up to 4096.
    EXPECT_EQ(4096, b.capacity());
    EXPECT_EQ(static_cast<char>(100), b.buf()[100]);
}

TEST(StringBuilder, NumberFormats) {
    struct Case {
        std::string expected;
        std::function<void(StringBuilder&)> append;
    };
    // Each row is a lambda so that its argument keeps its own type and selects its own overload.
    // The extreme values give the longest integer texts and so test the reserves. The long rows
    // expect a 64-bit long. "%g" keeps six significant digits and drops a trailing ".0", hence "3"
    // for 3.0.
    const std::vector<Case> cases = {
        {"-2147483648", [](StringBuilder& s) { s << INT_MIN; }},
        {"2147483647", [](StringBuilder& s) { s << INT_MAX; }},
        {"4294967295", [](StringBuilder& s) { s << UINT_MAX; }},
        {"-9223372036854775808", [](StringBuilder& s) { s << LLONG_MIN; }},
        {"18446744073709551615", [](StringBuilder& s) { s << ULLONG_MAX; }},
        {"-9223372036854775808", [](StringBuilder& s) { s << LONG_MIN; }},
        {"18446744073709551615", [](StringBuilder& s) { s << ULONG_MAX; }},
        {"0", [](StringBuilder& s) { s << 0; }},
        {"2.5", [](StringBuilder& s) { s << 2.5; }},
        {"3", [](StringBuilder& s) { s << 3.0; }},
        {"1e+20", [](StringBuilder& s) { s << 1e20; }},
        {"0.333333", [](StringBuilder& s) { s << 1.0 / 3; }},
        {"-1.79769e+308", [](StringBuilder& s) { s << -std::numeric_limits<double>::max(); }},
        {"4.94066e-324", [](StringBuilder& s) { s << std::numeric_limits<double>::denorm_min(); }},
        {"inf", [](StringBuilder& s) { s << HUGE_VAL; }},
        {"x", [](StringBuilder& s) { s << 'x'; }},
        {"text", [](StringBuilder& s) { s << "text"; }},
        {"sd", [](StringBuilder& s) { s << StringData("sdX", 2); }},
        {"std", [](StringBuilder& s) { s << std::string("std"); }},
        {"a1b-2c", [](StringBuilder& s) { s << 'a' << 1 << "b" << -2 << StringData("c"); }},
    };
    for (const Case& c : cases) {
        StringBuilder s;
        c.append(s);
        EXPECT_EQ(c.expected, s.str());
    }
}

TEST(StringBuilder, OneStartedWithoutABufferWritesAsTheDefaultOne) {
    StringBuilder empty(0);
    EXPECT_EQ(0, empty.len());
    EXPECT_EQ("", empty.str());
    // The same chain goes into both builders, so the one without a block must allocate on its
    // first output and then behave identically. The empty StringData in the middle adds nothing.
    const auto append = [](StringBuilder& s) { s << "n=" << 42 << ',' << 1.5 << StringData() << 'x'; };
    StringBuilder unallocated(0);
    StringBuilder standard;
    append(unallocated);
    append(standard);
    EXPECT_EQ(standard.str(), unallocated.str());
    EXPECT_EQ("n=42,1.5x", unallocated.str());
}

TEST(StringBuilder, CharArrayEndsAtItsZeroByte) {
    // The remaining array elements are zero; taking the array size as the length would append them
    // as well.
    char text[16] = "short";
    StringBuilder s;
    s << text;
    EXPECT_EQ("short", s.str());
}

TEST(StringBuilder, NumbersAppendAfterExistingTextAndGiveBackTheReserve) {
    // 500 bytes of text leave less than the double's reserve in the first
    // 512-byte buffer, so the reserve grows it; what the number did not use
    // is given back.
    const std::string prefix(500, '.');
    StringBuilder s;
    // Here "42" already needs 502 + 12 = 514 bytes, which grows the buffer to 1024. The double
    // then asks for 505 + 1077 = 1582, which grows it to 2048, and keeps only three bytes.
    s << prefix << "n=" << 42 << ',' << 1.5 << ',' << 7ULL;
    EXPECT_EQ(prefix + "n=42,1.5,7", s.str());
}

TEST(StringBuilder, AppendDoubleText) {
    struct Case {
        double value;
        std::string expected;
    };
    // 1e15 has 16 digits, the most "%.16g" prints without an exponent, so it gains ".0", while
    // 1e20 already has an 'e'. Negative zero prints as "-0" and keeps its sign. 0.1 stays short
    // because a 17th digit would expose its binary rounding.
    const std::vector<Case> cases = {
        {3, "3.0"},
        {5, "5.0"},
        {-0.0, "-0.0"},
        {2.5, "2.5"},
        {0.5, "0.5"},
        {1e20, "1e+20"},
        {1e300, "1e+300"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {123456789.125, "123456789.125"},
        {std::nan(""), "nan"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const Case& c : cases) {
        StringBuilder s;
        s.appendDoubleText(c.value);
        EXPECT_EQ(c.expected, s.str()) << c.value;
    }
}

TEST(StringBuilder, AppendBytesKeepsZeroBytes) {
    StringBuilder s;
    // The count is passed explicitly, and str() builds from the stored length, so neither step
    // stops at the zero byte.
    s.appendBytes("a\0b", 3);
    EXPECT_EQ(std::string("a\0b", 3), s.str());
}

}  // namespace
}  // namespace telvo
