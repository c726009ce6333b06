// The total order of values, checked over generated values of every type:
// compare is antisymmetric and transitive, and values that compare equal
// hash alike. The seed is fixed; TELVO_VALUE_ORDER_ROUNDS asks for a longer
// run.
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <random>

#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/value.h"

namespace telvo {
namespace {

// Draws values from small fixed pools instead of whole ranges, so equal and nearly equal values
// recur within one batch. A single engine feeds each choice, so adding a case or an extra draw
// changes the values that follow it.
class ValueGenerator {
public:
    explicit ValueGenerator(unsigned seed) : _random(seed) {}

    // Cases 20 and 21 build containers and can be drawn only while depth is below 2. A top-level
    // array may hold arrays, but the elements of those are drawn from cases 0 to 19, which ends
    // the recursion.
    Value next(int depth = 0) {
        switch (pick(depth < 2 ? 22 : 20)) {
            case 0: return Value();
            case 1: return Value(Undefined);
            case 2: return Value(Null);
            case 3: return Value(MinKey);
            case 4: return Value(MaxKey);
            case 5: return Value(number());
            case 6: return Value(static_cast<int>(smallInteger()));
            case 7: return Value(static_cast<long long>(bigInteger()));
            case 8: return Value(StringData(text()));
            case 9: return Value::createSymbol(text());
            case 10: return Value::createCode(text());
            case 11: return Value::createBinData(text().data(), static_cast<int>(text().size()), pick(3));
            case 12: return Value(oid());
            case 13: return Value(pick(2) == 1);
            case 14: return Value::createDate(static_cast<long long>(bigInteger()));
            case 15: return Value(OpTime(static_cast<std::uint32_t>(bigInteger()), pick(3)));
            case 16: return Value::createRegEx(text(), pick(2) ? "i" : "");
            case 17: return Value::createDBRef(text(), oid());
            case 18: return Value::createCodeWScope(text(), pick(2) ? BSONObj() : BSONObj());
            case 19: return Value(static_cast<double>(smallInteger()));
            case 20: {
                std::vector<Value> elements;
                // Zero to two elements, so empty arrays and arrays that are a prefix of another
                // both occur.
                for (int n = pick(3); n > 0; --n)
                    elements.push_back(next(depth + 1));
                return Value::adoptArray(elements);
            }
            default: {
                EditableDocument builder;
                for (int n = pick(3); n > 0; --n)
                    builder.addField(pick(2) ? "a" : "b", next(depth + 1));
                return Value(builder.freeze());
            }
        }
    }

private:
    // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps around for zero.
    unsigned pick(unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(_random);
    }
    // Integers near each other and near the edges of the number types, so
    // that equal values of different types turn up often.
    std::int64_t smallInteger() {
        // The cast comes before the subtraction: a draw of 1 must give -1, where unsigned
        // arithmetic would wrap. The range is -2 to 2.
        return static_cast<std::int64_t>(pick(5)) - 2;
    }
    std::int64_t bigInteger() {
        // 2^53 + 1 is the first positive integer that a double can't hold. Timestamps keep the low
        // 32 bits of these as their seconds, so 2^53 becomes 0 and -1 becomes 0xFFFFFFFF.
        static const std::int64_t edges[] = {0, 1, -1, 2, (1LL << 53), (1LL << 53) + 1, -(1LL << 53),
                                             std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min(), 1LL << 31};
        // The argument must match the number of entries in the pool, as in number() and text().
        return edges[pick(10)];
    }
    double number() {
        // Has doubles equal to the longs 2^53 and -2^63, and 2^63, which is one above the largest
        // long.
        static const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 9007199254740992.0, 9223372036854775808.0,
                                       -9223372036854775808.0, std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(), -2.0, 1e300};
        return edges[pick(12)];
    }
    std::string text() {
        // The last two texts are thirteen and twelve bytes long, one on each side of the limit for
        // inline storage.
        static const char* const texts[] = {"", "a", "ab", "b", "B", "abcdefghijklm", "abcdefghijkl"};
        return texts[pick(7)];
    }
    OID oid() {
        unsigned char bytes[12] = {};
        bytes[11] = static_cast<unsigned char>(pick(3));
        return OID::from(bytes);
    }

    std::mt19937 _random;
};

// Reduces the result to -1, 0 or 1, so that swapping the operands can be checked by plain negation
// whatever magnitude compare returns.
int signOfCompare(const Value& lhs, const Value& rhs) {
    const int result = Value::compare(lhs, rhs);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

TEST(ValueOrderTest, CompareIsATotalOrderAndEqualValuesHashAlike) {
    int rounds = 300;
    if (const char* env = std::getenv("TELVO_VALUE_ORDER_ROUNDS"))
        rounds = std::atoi(env);
    ValueGenerator generator(20261216);
    for (int round = 0; round < rounds; ++round) {
        std::vector<Value> values;
        // Twelve values make 144 pairs and 1728 triples a round; the work grows with the cube of
        // this number.
        for (int i = 0; i < 12; ++i)
            values.push_back(generator.next());
        for (const Value& a : values) {
            // Must hold for NaN too, which the built-in == reports as unequal to itself.
            ASSERT_EQ(signOfCompare(a, a), 0) << a;
            for (const Value& b : values) {
                const int ab = signOfCompare(a, b);
                ASSERT_EQ(ab, -signOfCompare(b, a)) << a << " vs " << b;
                if (ab == 0) {
                    ASSERT_EQ(Value::Hash()(a), Value::Hash()(b)) << a << " and " << b;
                }
                for (const Value& c : values) {
                    const int bc = signOfCompare(b, c);
                    if (ab <= 0 && bc <= 0) {
                        ASSERT_LE(signOfCompare(a, c), 0) << a << " <= " << b << " <= " << c;
                    }
                    // The check above would still accept a < c here, so equality is tested for
                    // carrying over exactly.
                    if (ab == 0 && bc == 0) {
                        ASSERT_EQ(signOfCompare(a, c), 0) << a << " == " << b << " == " << c;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace telvo
