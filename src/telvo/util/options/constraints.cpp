/*
 * Checks the options collected in an Environment and answers BadValue, with a message naming the
 * keys, when a rule is broken. Some rules look only at whether keys are present; the range, format
 * and immutability rules also look at the value. An absent key breaks neither a range nor a
 * format. ImmutableKeyConstraint alone carries state from one check to the next.
 */
#include "telvo/util/options/constraints.h"

#include <pcrecpp.h>

#include "telvo/util/options/environment.h"

namespace telvo::optionenvironment {

Status NumericKeyConstraint::check(const Environment& env) {
    Value value;
    if (env.get(_key, &value) == ErrorCode::NoSuchKey)
        return Status::OK();

    Long32 number;
    if (!value.get(&number).isOK()) {
        return Status(ErrorCode::BadValue,
                      "Error: " + _key + " is of type: " + value.typeToString() +
                          " but must be of a numeric type.");
    }
    // Both bounds are allowed values: with 1 and 10, the numbers 1 and 10 pass while 0 and 11
    // fail.
    if (number.value < _min || number.value > _max) {
        return Status(ErrorCode::BadValue,
                      "Error: Attempting to set " + _key + " to value: " +
                          std::to_string(number.value) + " which is out of range: (" +
                          std::to_string(_min) + "," + std::to_string(_max) + ")");
    }
    return Status::OK();
}

// Only presence counts, not the values, and swapping the two keys changes nothing but the message.
Status MutuallyExclusiveKeyConstraint::check(const Environment& env) {
    Value value;
    Value otherValue;
    if (env.get(_key, &value).isOK() && env.get(_otherKey, &otherValue).isOK())
        return Status(ErrorCode::BadValue,
                      _otherKey + " is not allowed when " + _key + " is specified");
    return Status::OK();
}

// Works in one direction: ssl.CRLFile requires ssl.CAFile, but ssl.CAFile alone passes.
Status RequiresOtherKeyConstraint::check(const Environment& env) {
    Value value;
    Value otherValue;
    if (env.get(_key, &value).isOK() && !env.get(_otherKey, &otherValue).isOK())
        return Status(ErrorCode::BadValue,
                      _otherKey + " is required when " + _key + " is specified");
    return Status::OK();
}

Status StringFormatKeyConstraint::check(const Environment& env) {
    Value value;
    if (env.get(_key, &value) == ErrorCode::NoSuchKey)
        return Status::OK();

    std::string text;
    Status read = value.get(&text);
    if (!read.isOK())
        return Status(ErrorCode::BadValue,
                      _key + " could not be read as a string: " + read.reason());

    // FullMatch anchors the whole pattern, alternations included; wrapping
    // the pattern in ^ and $ would anchor only its first and last branch.
    pcrecpp::RE pattern(_regexFormat);
    // A pattern that does not compile refuses every text, with the same message as a mismatch.
    if (!pattern.error().empty() || !pattern.FullMatch(text))
        return Status(ErrorCode::BadValue,
                      _key + " must be a string of the format: " + _displayFormat);
    return Status::OK();
}

Status ImmutableKeyConstraint::check(const Environment& env) {
    Value value;
    Status status = env.get(_key, &value);
    if (status.isOK()) {
        // An empty remembered value means that none has been seen. If the first check sees 5,
        // later checks accept 5 and refuse 6, so the same constraint object must be used for each
        // check.
        if (_rememberedValue.isEmpty())
            _rememberedValue = value;
        else if (!value.equal(_rememberedValue))
            return Status(ErrorCode::BadValue, "Error: " + _key + " is immutable once set");
    }
    return status;
}

}  // namespace telvo::optionenvironment
