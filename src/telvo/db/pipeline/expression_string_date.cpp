/*
 * Evaluates the string operators and those that extract one part of a date. $concat is strict,
 * taking only strings and answering null for a nullish operand, whereas the other string operators
 * first coerce their text operands to strings. Text is handled as bytes throughout. The calendar
 * operators share a helper that turns the operand into a std::tm and then shift its zero-based or
 * 1900-based fields; $millisecond works on the raw millisecond count instead, since std::tm has no
 * such field.
 */
#include "telvo/db/pipeline/expression_nary.h"

#include <cstring>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The classic locale's single-byte case mappings: only ASCII letters change.
std::string mapAsciiCase(std::string text, bool toUpper) {
    for (char& c : text) {
        // Bytes of multibyte UTF-8 characters lie outside both ranges and pass through unchanged,
        // so the length never changes and no character is split.
        if (toUpper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!toUpper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Evaluates the operand anew on each call, so an operator that needs two fields should keep the
// result, as $week does.
std::tm utcFieldsOfOperand(const ExpressionHandle& operand, Variables* vars) {
    return operand->evaluateInternal(vars).coerceToTm();
}

}  // namespace

// Strings

Value ExpressionConcat::evaluateInternal(Variables* vars) const {
    std::string result;
    // Results of up to 512 bytes are built without reallocating.
    result.reserve(512);
    for (const ExpressionHandle& operand : _operands) {
        const Value value = operand->evaluateInternal(vars);
        // The first nullish operand ends the evaluation: 'a', null, 5 gives null, while 'a', 5,
        // null raises 16702 at the 5.
        if (value.nullish())
            return Value(Null);
        uassert(16702, std::string("$concat only supports strings, not ") + typeName(value.getType()),
                value.getType() == String);
        const StringData bytes = value.getStringData();
        // The explicit length keeps any zero bytes inside the string.
        result.append(bytes.rawData(), bytes.size());
    }
    return Value(result);
}

Value ExpressionStrcasecmp::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    // Folding to upper case affects order as well as equality: '_' (95) sorts after 'A' (65) but
    // would sort before 'a' (97).
    const std::string left = mapAsciiCase(lhs.coerceToString(), true);
    const std::string right = mapAsciiCase(rhs.coerceToString(), true);
    const int result = StringData(left).compare(StringData(right));
    // Only the sign of the comparison is used, so callers see exactly -1, 0 or 1.
    return Value(result < 0 ? -1 : (result > 0 ? 1 : 0));
}

// All three operands are evaluated before any is checked. Start and length count bytes, not
// characters.
Value ExpressionSubstr::evaluateInternal(Variables* vars) const {
    const Value textValue = _operands[0]->evaluateInternal(vars);
    const Value startValue = _operands[1]->evaluateInternal(vars);
    const Value lengthValue = _operands[2]->evaluateInternal(vars);
    const std::string text = textValue.coerceToString();
    uassert(16034,
            std::string(getOpName()) + ":  starting index must be a numeric type (is BSON type " +
                typeName(startValue.getType()) + ")",
            startValue.numeric());
    uassert(16035,
            std::string(getOpName()) + ":  length must be a numeric type (is BSON type " +
                typeName(lengthValue.getType()) + ")",
            lengthValue.numeric());
    // Converting to unsigned turns a negative number into a huge one. A negative start therefore
    // lies past the end and gives an empty string, and a negative length means the rest of the
    // text.
    const auto start = static_cast<unsigned long long>(startValue.coerceToLong());
    const auto length = static_cast<unsigned long long>(lengthValue.coerceToLong());
    if (start >= text.size())
        return Value(StringData("", 0));
    // The return above guarantees that start is below the size, so the subtraction cannot wrap.
    // Capping the length also avoids computing start + length, which could overflow: 'hello' with
    // 1 and -1 takes min(2^64 - 1, 4) bytes, 'ello'.
    return Value(StringData(text.data() + start, std::min<unsigned long long>(length, text.size() - start)));
}

Value ExpressionToLower::evaluateInternal(Variables* vars) const {
    return Value(mapAsciiCase(_operands[0]->evaluateInternal(vars).coerceToString(), false));
}

Value ExpressionToUpper::evaluateInternal(Variables* vars) const {
    return Value(mapAsciiCase(_operands[0]->evaluateInternal(vars).coerceToString(), true));
}

// Dates: UTC calendar fields of the operand's whole seconds

Value ExpressionYear::evaluateInternal(Variables* vars) const {
    // tm_year counts from 1900, so 2014 arrives as 114.
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_year + 1900);
}

Value ExpressionMonth::evaluateInternal(Variables* vars) const {
    // tm_mon runs from 0 for January.
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_mon + 1);
}

Value ExpressionDayOfMonth::evaluateInternal(Variables* vars) const {
    // tm_mday is the one calendar field here that already starts at 1.
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_mday);
}

Value ExpressionDayOfYear::evaluateInternal(Variables* vars) const {
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_yday + 1);
}

Value ExpressionDayOfWeek::evaluateInternal(Variables* vars) const {
    // tm_wday is 0 for Sunday, so the result runs from 1 for Sunday to 7 for Saturday.
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_wday + 1);
}

Value ExpressionWeek::evaluateInternal(Variables* vars) const {
    const std::tm fields = utcFieldsOfOperand(_operands[0], vars);
    // Weeks begin on Sunday, and days before the year's first Sunday are week 0. If January 1 is a
    // Wednesday, it gives (0 - 3 + 7) / 7 = 0, and Sunday the 5th gives (4 - 0 + 7) / 7 = 1.
    // Adding 7 keeps the dividend positive, at least 1.
    return Value((fields.tm_yday - fields.tm_wday + 7) / 7);
}

Value ExpressionHour::evaluateInternal(Variables* vars) const {
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_hour);
}

Value ExpressionMinute::evaluateInternal(Variables* vars) const {
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_min);
}

Value ExpressionSecond::evaluateInternal(Variables* vars) const {
    return Value(utcFieldsOfOperand(_operands[0], vars).tm_sec);
}

Value ExpressionMillisecond::evaluateInternal(Variables* vars) const {
    const long long millis = _operands[0]->evaluateInternal(vars).coerceToDate();
    int remainder = static_cast<int>(millis % 1000);
    // In C++ the remainder takes the sign of the dividend, so dates before the epoch need shifting
    // into 0 to 999: -1 leaves -1, which becomes 999.
    if (remainder < 0)
        remainder += 1000;
    return Value(remainder);
}

TELVO_REGISTER_EXPRESSION(709, "$concat", ExpressionConcat::parse)
TELVO_REGISTER_EXPRESSION(811, "$dayOfMonth", ExpressionDayOfMonth::parse)
TELVO_REGISTER_EXPRESSION(824, "$dayOfWeek", ExpressionDayOfWeek::parse)
TELVO_REGISTER_EXPRESSION(837, "$dayOfYear", ExpressionDayOfYear::parse)
TELVO_REGISTER_EXPRESSION(1543, "$millisecond", ExpressionMillisecond::parse)
TELVO_REGISTER_EXPRESSION(1556, "$minute", ExpressionMinute::parse)
TELVO_REGISTER_EXPRESSION(1622, "$month", ExpressionMonth::parse)
TELVO_REGISTER_EXPRESSION(1682, "$hour", ExpressionHour::parse)
TELVO_REGISTER_EXPRESSION(1895, "$second", ExpressionSecond::parse)
TELVO_REGISTER_EXPRESSION(2176, "$strcasecmp", ExpressionStrcasecmp::parse)
TELVO_REGISTER_EXPRESSION(2211, "$substr", ExpressionSubstr::parse)
TELVO_REGISTER_EXPRESSION(2279, "$toLower", ExpressionToLower::parse)
TELVO_REGISTER_EXPRESSION(2293, "$toUpper", ExpressionToUpper::parse)
TELVO_REGISTER_EXPRESSION(2322, "$week", ExpressionWeek::parse)
TELVO_REGISTER_EXPRESSION(2335, "$year", ExpressionYear::parse)

}  // namespace telvo
