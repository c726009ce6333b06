// BsonTemplateEvaluator: expands template documents, as the benchmark
// runner sends them. A field whose value is an object whose first field
// name begins with "#" (a template, such as {"#RAND_INT": [0, 100]}) is
// replaced by the value its operator produces; every other field is copied
// unchanged. Templates are recognised only as the direct values of the
// evaluated document's fields (and, through "CONCAT", among its parts).
//
// Built-in operators, each taking its arguments as an array:
//   RAND_INT    [min, max] or [min, max, multiplier]: an integer from min to
//               max - 1 (times the multiplier), computed in 64 bits
//   RAND_STRING [length]: a string of that many Base64-alphabet characters
//   CONCAT      [part, part, ...]: the parts' texts joined; parts may be
//               templates
// The random values come from the C library's generator, which the
// evaluator does not seed.
//
// An evaluator keeps no state besides its operator table and logs nothing;
// it is owned by one thread. A template whose arguments are neither an
// object nor an array fails the BSON accessor's assertion.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

class BsonTemplateEvaluator {
public:
    enum EvalStatus : int {
        StatusSuccess = 0,
        StatusUnknownOperator = 1,
        StatusBadArguments = 2,
    };

    // On success an operator has appended exactly one element, named
    // fieldName, to out; on failure it has appended nothing.
    using OperatorFunction = std::function<EvalStatus(BsonTemplateEvaluator* evaluator, const char* fieldName,
                                                      const BSONObj& templateObject, BSONObjBuilder& out)>;

    // Holds the built-in operators.
    BsonTemplateEvaluator();

    // Appends every element of in to out, expanded; stops at the first
    // failure, leaving the elements appended before it in out.
    EvalStatus evaluate(const BSONObj& in, BSONObjBuilder& out);
    EvalStatus evaluateElement(const BSONElement& in, BSONObjBuilder& out);

    // The operator of that name (without "#"); empty when there is none.
    OperatorFunction operatorFor(const std::string& name) const;
    // Adds the operator, or replaces the one of that name.
    void registerOperator(const std::string& name, OperatorFunction function);

    static EvalStatus evaluateRandInt(BsonTemplateEvaluator* evaluator, const char* fieldName,
                                      const BSONObj& templateObject, BSONObjBuilder& out);
    static EvalStatus evaluateRandString(BsonTemplateEvaluator* evaluator, const char* fieldName,
                                         const BSONObj& templateObject, BSONObjBuilder& out);
    static EvalStatus evaluateConcat(BsonTemplateEvaluator* evaluator, const char* fieldName,
                                     const BSONObj& templateObject, BSONObjBuilder& out);

private:
    void registerBuiltinOperators();

    std::map<std::string, OperatorFunction> _operatorFunctions;
};

}  // namespace telvo
