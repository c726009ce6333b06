/*
 * Expands a document field by field, swapping each object whose first field name starts with "#"
 * for one value computed by a registered function. evaluate walks the fields and hands each to
 * evaluateElement, which either copies it or finds the operator in the table the constructor
 * filled and calls it with the evaluator, the field's name and the whole template object. CONCAT
 * calls back into evaluate for its parts, so templates nest through it and share the same table.
 * Failures travel up as a status, and each built-in checks its arguments before its single append
 * to the output.
 */
#include "telvo/scripting/template_evaluator.h"

#include <cstdint>
#include <limits>

#include "telvo/bson/util/builder.h"
#include "telvo/platform/c_library_random.h"

namespace telvo {
namespace {

// The characters of RAND_STRING: the Base64 alphabet.
constexpr char kRandStringAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One draw of the generator supplies this many characters, six bits each.
constexpr int kRandStringCharsPerDraw = 5;
// The initial size of the builder CONCAT evaluates its parts into.
constexpr int kConcatPartsBuilderSize = 512;

}  // namespace

BsonTemplateEvaluator::BsonTemplateEvaluator() {
    registerBuiltinOperators();
}

void BsonTemplateEvaluator::registerBuiltinOperators() {
    // Names are stored without the "#" and matched exactly, case included, so "#rand_int" finds
    // nothing.
    registerOperator("RAND_INT", &BsonTemplateEvaluator::evaluateRandInt);
    registerOperator("RAND_STRING", &BsonTemplateEvaluator::evaluateRandString);
    registerOperator("CONCAT", &BsonTemplateEvaluator::evaluateConcat);
}

void BsonTemplateEvaluator::registerOperator(const std::string& name, OperatorFunction function) {
    _operatorFunctions[name] = std::move(function);
}

BsonTemplateEvaluator::OperatorFunction BsonTemplateEvaluator::operatorFor(const std::string& name) const {
    auto found = _operatorFunctions.find(name);
    return found == _operatorFunctions.end() ? OperatorFunction() : found->second;
}

BsonTemplateEvaluator::EvalStatus BsonTemplateEvaluator::evaluate(const BSONObj& in, BSONObjBuilder& out) {
    BSONObjIterator it(in);
    while (it.hasMore()) {
        const EvalStatus status = evaluateElement(it.next(), out);
        if (status != StatusSuccess)
            return status;
    }
    return StatusSuccess;
}

BsonTemplateEvaluator::EvalStatus BsonTemplateEvaluator::evaluateElement(const BSONElement& in, BSONObjBuilder& out) {
    // Arrays have a BSON type of their own, so they are copied here whole, with templates inside
    // them left unexpanded.
    if (in.type() != Object) {
        out.append(in);
        return StatusSuccess;
    }
    const BSONObj templateObject = in.embeddedObject();
    // Only the first field decides: {y: 1, '#RAND_INT': [0, 5]} is plain data. In an empty object
    // the first element is the end marker, whose name is empty, so that object is copied too.
    const char* const operatorField = templateObject.firstElement().fieldName();
    if (operatorField[0] != '#') {
        out.append(in);
        return StatusSuccess;
    }
    // This is a copy of the table's entry, so an operator that registers a new function under its
    // own name does not destroy the one being run.
    const OperatorFunction function = operatorFor(operatorField + 1);
    if (!function)
        return StatusUnknownOperator;
    return function(this, in.fieldName(), templateObject, out);
}

// min + (random mod (max - min)) is computed in 64 bits, so that bounds
// whose difference does not fit 32 bits still give a value in min to
// max - 1, and a multiplier that takes the product past 32 bits gives the
// product itself (as a 64-bit integer) instead of a wrapped one.
BsonTemplateEvaluator::EvalStatus BsonTemplateEvaluator::evaluateRandInt(BsonTemplateEvaluator*,
                                                                         const char* fieldName,
                                                                         const BSONObj& templateObject,
                                                                         BSONObjBuilder& out) {
    const BSONObj args = templateObject.firstElement().embeddedObject();
    // Array elements are named by position. A missing bound, as in [5], comes back as an element
    // that is not a number and is refused below.
    const BSONElement minElement = args.getField("0");
    const BSONElement maxElement = args.getField("1");
    if (!minElement.isNumber() || !maxElement.isNumber())
        return StatusBadArguments;
    // The fraction is dropped: [5.9, 10.2] acts as [5, 10].
    const std::int64_t min = minElement.numberInt();
    const std::int64_t max = maxElement.numberInt();
    // Equal bounds would make the divisor of the remainder below 0.
    if (min >= max)
        return StatusBadArguments;
    // A draw of 1804289383 with bounds 5 and 10 leaves 3 after division by 5, giving 8.
    std::int64_t value = min + platform::cLibraryRandom() % (max - min);
    // The multiplier counts only when there are exactly three arguments; [0, 10, 3, 4] is
    // evaluated as [0, 10].
    if (args.nFields() == 3) {
        const BSONElement multiplier = args.getField("2");
        if (!multiplier.isNumber())
            return StatusBadArguments;
        // Both factors fit 32 bits, so the product is at most 2^62 in size and cannot overflow.
        value *= multiplier.numberInt();
    }
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
        out.append(fieldName, static_cast<int>(value));
    else
        out.append(fieldName, static_cast<long long>(value));
    return StatusSuccess;
}

BsonTemplateEvaluator::EvalStatus BsonTemplateEvaluator::evaluateRandString(BsonTemplateEvaluator*,
                                                                            const char* fieldName,
                                                                            const BSONObj& templateObject,
                                                                            BSONObjBuilder& out) {
    const BSONObj args = templateObject.firstElement().embeddedObject();
    if (args.nFields() != 1)
        return StatusBadArguments;
    const BSONElement lengthElement = args.getField("0");
    if (!lengthElement.isNumber())
        return StatusBadArguments;
    const int length = lengthElement.numberInt();
    // A string longer than a document can hold could never be stored.
    if (length <= 0 || length > BSONObjMaxUserSize)
        return StatusBadArguments;
    // The checks above keep the length positive and bounded before this allocation.
    std::string text(static_cast<std::size_t>(length), '\0');
    int draw = 0;
    for (int i = 0; i < length; ++i) {
        // Five characters use up 30 bits, then a new draw is needed: a length of 12 draws at i =
        // 0, 5 and 10.
        if (i % kRandStringCharsPerDraw == 0)
            draw = platform::cLibraryRandom();
        // The mask yields 0 to 63, exactly the alphabet's indexes. A draw of 1804289383 gives 39,
        // 21 and 52 first, which is "nV0".
        text[static_cast<std::size_t>(i)] = kRandStringAlphabet[draw & 0x3f];
        draw >>= 6;
    }
    out.append(fieldName, text);
    return StatusSuccess;
}

BsonTemplateEvaluator::EvalStatus BsonTemplateEvaluator::evaluateConcat(BsonTemplateEvaluator* evaluator,
                                                                        const char* fieldName,
                                                                        const BSONObj& templateObject,
                                                                        BSONObjBuilder& out) {
    const BSONObj args = templateObject.firstElement().embeddedObject();
    BSONObjBuilder partsBuilder(kConcatPartsBuilderSize);
    // The parts go into a builder of their own, so a failing part leaves nothing in out.
    const EvalStatus status = evaluator->evaluate(args, partsBuilder);
    if (status != StatusSuccess)
        return status;
    const BSONObj parts = partsBuilder.obj();
    // The count is taken after evaluation, so a lone RAND_INT part has already used up a draw when
    // it is refused.
    if (parts.nFields() < 2)
        return StatusBadArguments;
    StringBuilder text;
    BSONObjIterator it(parts);
    while (it.hasMore()) {
        const BSONElement part = it.next();
        // Strings are joined without quotes; other types use their printed form without the field
        // name, so 2.0 gives "2.0" and 2 gives "2".
        if (part.type() == String)
            text << part.str();
        else
            part.toString(text, false);
    }
    out.append(fieldName, text.str());
    return StatusSuccess;
}

}  // namespace telvo
