/*
 * Drives the integer and double parsers with text whose result or failure reason is known in
 * advance. Most cases go through expectParse, which plants a known value in the destination, so a
 * failed parse that writes anything is caught. The typed suite repeats its cases for the ten
 * integer types and derives the texts from each type's own limits, while the tables for int and
 * double hold literal cases. Refused bases are checked apart from expectParse, because they give
 * BadValue and not FailedToParse. The last test looks up the exported integer forms by their
 * linker names.
 */
#include "telvo/foundation/parse_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "telvo/platform/dynamic_symbols.h"

namespace telvo {
namespace {

using Wide = unsigned __int128;

// The digits of a magnitude in a base, most significant first.
std::string inBase(Wide magnitude, int base) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    // The body runs once even for zero, which therefore becomes "0" and not an empty text.
    do {
        // Remainders come lowest digit first, so each goes in front: 255 in base 16 gives 'f',
        // then 15 is left and gives the second 'f'.
        text.insert(text.begin(), kDigits[static_cast<int>(magnitude % base)]);
        magnitude /= base;
    } while (magnitude != 0);
    return text;
}

// The first byte that is not a digit of the base.
char firstNonDigit(int base) {
    // The digit at index base is one too large for that base: '2' for base 2, 'g' for base 16. The
    // closing '~' serves base 36, which has used up the letters.
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz~";
    return kDigits[base];
}

// Parses and checks the outcome; on failure also that the destination kept
// its sentinel.
template <typename T>
void expectParse(const std::string& text, int base, const char* reason, T expected = T()) {
    // 42 fits even signed char. A success case expecting 42 would prove nothing, since the
    // destination holds it beforehand.
    const T sentinel = static_cast<T>(42);
    T value = sentinel;
    const Status status = parseNumberFromStringWithBase(StringData(text), base, &value);
    SCOPED_TRACE("text '" + text + "' base " + std::to_string(base));
    if (reason == nullptr) {
        // A failed ASSERT leaves only this helper, so the calling test goes on with its next case.
        ASSERT_TRUE(status.isOK()) << status.toString();
        EXPECT_EQ(expected, value);
    } else {
        EXPECT_EQ(ErrorCode::FailedToParse, status.code());
        EXPECT_EQ(reason, status.reason());
        EXPECT_EQ(sentinel, value);
    }
}

// Holds no state; it exists to carry the type parameter.
template <typename T>
class ParseIntegerTest : public ::testing::Test {};

using IntegerTypes = ::testing::Types<signed char, unsigned char, short, unsigned short, int,
                                      unsigned int, long, unsigned long, long long,
                                      unsigned long long>;
// Must stand before the TYPED_TESTs, which take their type list from it.
TYPED_TEST_SUITE(ParseIntegerTest, IntegerTypes);

// Every base, at both ends of the type's range and one step beyond them.
TYPED_TEST(ParseIntegerTest, LimitsInEveryBase) {
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    // 128 bits leave room for the steps past the limit: one more than unsigned long long's maximum
    // is 2^64, which no 64-bit type holds.
    const Wide maxMagnitude = static_cast<Wide>(Limits::max());
    for (int base = 2; base <= 36; ++base) {
        expectParse<T>(inBase(maxMagnitude, base), base, nullptr, Limits::max());
        expectParse<T>("+" + inBase(maxMagnitude, base), base, nullptr, Limits::max());
        expectParse<T>(inBase(maxMagnitude + 1, base), base, "Overflow");
        // An extra '0' multiplies the value by the base, 127 to 1270 in decimal, so overflow is
        // also tested far beyond the limit and not just one step past it.
        expectParse<T>(inBase(maxMagnitude, base) + "0", base, "Overflow");
        expectParse<T>(std::string(1, firstNonDigit(base)), base, "Bad digit");
        expectParse<T>("1" + std::string(1, firstNonDigit(base)), base, "Bad digit");
        expectParse<T>("", base, "No digits");
        expectParse<T>("-", base, "No digits");
        if constexpr (Limits::is_signed) {
            // The negative side reaches one further than the positive: for signed char, 128 parses
            // as -128 and 129 underflows.
            const Wide minMagnitude = maxMagnitude + 1;
            expectParse<T>("-" + inBase(minMagnitude, base), base, nullptr, Limits::min());
            expectParse<T>("-" + inBase(minMagnitude + 1, base), base, "Underflow");
            expectParse<T>("-0", base, nullptr, 0);
            expectParse<T>("-1", base, nullptr, static_cast<T>(-1));
        } else {
            // Unsigned types refuse the minus sign itself, even before a zero. The last of these
            // cases fixes the order of checks: the sign is reported ahead of the bad digit behind
            // it. A lone "-" still counts as having no digits.
            expectParse<T>("-0", base, "Negative value");
            expectParse<T>("-1", base, "Negative value");
            expectParse<T>("-" + std::string(1, firstNonDigit(base)), base, "Negative value");
        }
    }
}

// The successful values stay at or below 127, so one set of cases suits signed char as well as the
// wider types.
TYPED_TEST(ParseIntegerTest, BaseZeroPrefixes) {
    using T = TypeParam;
    expectParse<T>("0x1F", 0, nullptr, 31);
    expectParse<T>("0X1f", 0, nullptr, 31);
    expectParse<T>("010", 0, nullptr, 8);
    // The leading '0' selects octal, where 9 is no digit.
    expectParse<T>("09", 0, "Bad digit");
    // A bare "0x" fails differently by base: here the 'x' is a bad digit, while under an explicit
    // base 16 the prefix is accepted and nothing remains after it.
    expectParse<T>("0x", 0, "Bad digit");
    expectParse<T>("0", 0, nullptr, 0);
    expectParse<T>("12", 0, nullptr, 12);
    expectParse<T>("0x7f", 16, nullptr, 127);
    expectParse<T>("0x", 16, "No digits");
    // The sign comes before the prefix, so base detection has to look past it.
    if constexpr (std::numeric_limits<T>::is_signed)
        expectParse<T>("-0x10", 0, nullptr, -16);
    else
        expectParse<T>("-0x10", 0, "Negative value");
    expectParse<T>("017", 0, nullptr, 15);
}

TYPED_TEST(ParseIntegerTest, InvalidBases) {
    // 1 and 37 lie just outside the accepted 2 to 36. Zero is absent because it asks for detection
    // by prefix.
    for (int base : {1, 37, -1, -16, std::numeric_limits<int>::min()}) {
        TypeParam value = 7;
        const Status status = parseNumberFromStringWithBase(StringData("1"), base, &value);
        EXPECT_EQ(ErrorCode::BadValue, status.code()) << base;
        EXPECT_EQ("Invalid base", status.reason());
        EXPECT_EQ(7, value);
    }
}

struct IntCase {
    const char* text;
    int base;
    const char* reason;  // null for success
    // Ignored when reason is set.
    int expected;
};

TEST(ParseIntTest, Table) {
    // Only one sign is accepted, so "+-1" and "--1" fail at the second. The byte 0xC3 is negative
    // where char is signed, and must still be refused as a digit.
    const IntCase cases[] = {
        {"2147483647", 10, nullptr, 2147483647},
        {"2147483648", 10, "Overflow", 0},
        {"-2147483648", 10, nullptr, std::numeric_limits<int>::min()},
        {"-2147483649", 10, "Underflow", 0},
        {"ff", 16, nullptr, 255},
        {"0xff", 16, nullptr, 255},
        {"z", 36, nullptr, 35},
        {"102", 2, "Bad digit", 0},
        {" 1", 10, "Bad digit", 0},
        {"1 ", 10, "Bad digit", 0},
        {"+-1", 10, "Bad digit", 0},
        {"--1", 10, "Bad digit", 0},
        {"+", 0, "No digits", 0},
        {"1\xC3", 10, "Bad digit", 0},
        // The first failure stops the parse: the bad byte is never reached.
        {"99999999999x", 10, "Overflow", 0},
        {"1.5", 10, "Bad digit", 0},
    };
    for (const IntCase& c : cases)
        expectParse<int>(c.text, c.base, c.reason, c.expected);
}

TEST(ParseIntTest, ExplicitLengthStopsAtTheSlice) {
    int value = 0;
    // Only three of the five characters belong to the slice, so the digits after it must not be
    // read.
    ASSERT_TRUE(parseNumberFromString(StringData("12345", 3), &value).isOK());
    EXPECT_EQ(123, value);
    // The literal is split because "\03" would be read as one octal escape. The explicit length 4
    // keeps the zero byte and the '3' in the string.
    const std::string withZero("12\0" "3", 4);
    EXPECT_EQ("Bad digit", parseNumberFromString(StringData(withZero), &value).reason());
}

TEST(ParseIntTest, CharactersAreSmallIntegersNotCharacters) {
    expectParse<unsigned char>("255", 10, nullptr, 255);
    expectParse<unsigned char>("256", 10, "Overflow");
    expectParse<signed char>("-128", 10, nullptr, -128);
    expectParse<signed char>("-129", 10, "Underflow");
}

struct DoubleCase {
    const char* text;
    const char* reason;  // null for success
    double expected;
};

TEST(ParseDoubleTest, Table) {
    // Values are compared exactly, so "1E-2" must round to the same double as the literal 0.01.
    // 1e-400 is below the smallest subnormal and must fail instead of becoming zero. "inf",
    // "nan(1)" and hexadecimal are forms strtod accepts, and here they are refused.
    const DoubleCase cases[] = {
        {"1.5", nullptr, 1.5},
        {"-2.25e3", nullptr, -2250.0},
        {"+4", nullptr, 4.0},
        {".5", nullptr, 0.5},
        {"5.", nullptr, 5.0},
        {"1E-2", nullptr, 0.01},
        {"0", nullptr, 0.0},
        {"1e308", nullptr, 1e308},
        {"1e999", "Out of range", 0},
        {"-1e999", "Out of range", 0},
        {"1e-400", "Out of range", 0},
        {"", "Empty string", 0},
        {" 1", "Leading whitespace", 0},
        {"\t1", "Leading whitespace", 0},
        {"\n1", "Leading whitespace", 0},
        {"1 ", "Did not consume whole number.", 0},
        {"inf", "Did not consume whole number.", 0},
        {"-inf", "Did not consume whole number.", 0},
        {"+nan", "Did not consume whole number.", 0},
        {"-nan", "Did not consume whole number.", 0},
        {"nan(1)", "Did not consume whole number.", 0},
        {"0x10", "Did not consume whole number.", 0},
        {"0x1p3", "Did not consume whole number.", 0},
        {"1,5", "Did not consume whole number.", 0},
        {"1e", "Did not consume whole number.", 0},
        {"1e+", "Did not consume whole number.", 0},
        {".", "Did not consume whole number.", 0},
        {"-", "Did not consume whole number.", 0},
        {"e5", "Did not consume whole number.", 0},
        {"1.2.3", "Did not consume whole number.", 0},
        {"infinityx", "Did not consume whole number.", 0},
    };
    for (const DoubleCase& c : cases)
        expectParse<double>(c.text, 0, c.reason, c.expected);
}

TEST(ParseDoubleTest, SpecialSpellingsInAnyCase) {
    // Compared by bits because NaN is unequal to itself; this also fixes the sign.
    struct Spelling {
        const char* text;
        std::uint64_t bits;
    };
    const Spelling spellings[] = {
        {"nan", 0x7FF8000000000000ULL},       {"NaN", 0x7FF8000000000000ULL},
        {"NAN", 0x7FF8000000000000ULL},       {"INFINITY", 0x7FF0000000000000ULL},
        {"+Infinity", 0x7FF0000000000000ULL}, {"-infinity", 0xFFF0000000000000ULL},
    };
    for (const Spelling& s : spellings) {
        double value = 0;
        ASSERT_TRUE(parseNumberFromString(StringData(s.text), &value).isOK()) << s.text;
        EXPECT_EQ(s.bits, std::bit_cast<std::uint64_t>(value)) << s.text;
    }
}

TEST(ParseDoubleTest, EmbeddedZeroByteIsLeftOver) {
    // A parser that stopped at the zero byte would report 1 and miss the '5'.
    expectParse<double>(std::string("1\0" "5", 3), 0, "Did not consume whole number.");
}

TEST(ParseDoubleTest, AnyBaseButZeroIsRefused) {
    // Even 10 is refused, although the text is read as decimal.
    for (int base : {10, 16, 1, -1}) {
        double value = 3.0;
        const Status status = parseNumberFromStringWithBase(StringData("1"), base, &value);
        EXPECT_EQ(ErrorCode::BadValue, status.code());
        EXPECT_EQ("Must pass 0 as base to parseNumberFromStringWithBase<double>.",
                  status.reason());
        EXPECT_EQ(3.0, value);
    }
}

TEST(ParseDoubleTest, DecimalPointIgnoresTheProcessLocale) {
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* selected = nullptr;
    for (const char* name : locales) {
        // setlocale returns null and changes nothing when the locale is not installed, so the next
        // spelling is tried.
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            selected = name;
            break;
        }
    }
    if (selected == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    expectParse<double>("1.5", 0, nullptr, 1.5);
    expectParse<double>("1,5", 0, "Did not consume whole number.");
    // The locale belongs to the whole process and would otherwise carry over into later tests.
    std::setlocale(LC_NUMERIC, "C");
}

// The program image exports the ten integer forms under their full signatures.
TEST(ParseNumberExportTest, IntegerFormsAreExported) {
    // Itanium ABI type codes in the order of IntegerTypes, from 'a' for signed char to 'y' for
    // unsigned long long.
    const char* integerCodes = "ahstijlmxy";
    for (const char* code = integerCodes; *code; ++code) {
        // The mangled name spells out namespace, return type and parameters, so changing any of
        // them in the declaration makes the lookup fail.
        const std::string symbol = std::string("_ZN5telvo29parseNumberFromStringWithBaseI") +
                                   *code + "EENS_6StatusENS_10StringDataEiPT_";
        EXPECT_TRUE(platform::programExportsSymbol(symbol.c_str())) << symbol;
    }
}

}  // namespace
}  // namespace telvo
