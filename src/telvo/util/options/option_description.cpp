/*
 * Fills in the registration record of an option through chained setters that test their arguments
 * against the declared type and the settings made so far. A setter that objects throws through
 * refuse before it writes, so a caught failure leaves the record as it was. Default and implicit
 * values go through a trial read of the declared type. Rules about values are not tested here:
 * they become constraint objects held by the record, to be checked against an environment later.
 */
#include "telvo/util/options/option_description.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/constraints.h"

namespace telvo::optionenvironment {

namespace {

// The value read is thrown away; what counts is the status of the getter, so registration accepts
// exactly what a later read of that type would accept.
template <typename T>
Status readsAs(const Value& value) {
    T typed{};
    return value.get(&typed);
}

std::string typeCode(OptionType type) {
    return std::to_string(static_cast<std::int32_t>(type));
}

}  // namespace

// A Switch is read as a bool. StringMap and None leave the switch without a read and end in
// InternalError, so a StringMap option cannot be given a default or implicit value.
Status checkValueType(OptionType type, Value value) {
    switch (type) {
        case OptionType::StringVector:
            return readsAs<optionenvironment::StringVector>(value);
        case OptionType::Bool:
        case OptionType::Switch:
            return readsAs<bool>(value);
        case OptionType::Double:
            return readsAs<double>(value);
        case OptionType::Int:
            return readsAs<std::int32_t>(value);
        case OptionType::Long:
            return readsAs<Long32>(value);
        case OptionType::String:
            return readsAs<std::string>(value);
        case OptionType::UnsignedLongLong:
            return readsAs<std::uint64_t>(value);
        case OptionType::Unsigned:
            return readsAs<std::uint32_t>(value);
        case OptionType::StringMap:
        case OptionType::None:
            break;
    }
    return Status(ErrorCode::InternalError, "Unrecognized option type: " + typeCode(type));
}

// Does not return, which is why callers need no else branch or return after it.
void OptionDescription::refuse(const std::string& reason) const {
    throw DBException("Could not register option \"" + _dottedName + "\": " + reason,
                      ErrorCode::InternalError);
}

OptionDescription& OptionDescription::hidden() {
    _isVisible = false;
    return *this;
}

OptionDescription& OptionDescription::setSources(SourceSet sources) {
    _allowedSources = sources;
    return *this;
}

// The kind goes into the messages and picks the article, "a default" or "an implicit"; both kinds
// pass the same tests.
Value OptionDescription::checkedValue(const std::string& kind, const Value& value) const {
    if (_composing)
        refuse("Cannot register " + std::string(kind == "default" ? "a" : "an") + " " + kind +
               " value for a composing option");
    Status typeCheck = checkValueType(_type, value);
    if (!typeCheck.isOK())
        refuse("mismatch between declared type and type of " + kind +
               " value: " + typeCheck.toString());
    return value;
}

OptionDescription& OptionDescription::setDefault(Value defaultValue) {
    // The check finishes before the assignment starts, so a refused value leaves the earlier
    // default in place.
    _defaultValue = checkedValue("default", defaultValue);
    return *this;
}

OptionDescription& OptionDescription::setImplicit(Value implicitValue) {
    _implicitValue = checkedValue("implicit", implicitValue);
    return *this;
}

// Mirrors the test in checkedValue: that one refuses a value once the option is composing, this
// one refuses composing once a value is set. Together they exclude the combination in either order
// of the chained calls.
OptionDescription& OptionDescription::composing() {
    if (_type != OptionType::StringVector && _type != OptionType::StringMap)
        refuse("only options registered as StringVector or StringMap can be composing");
    if (!_defaultValue.isEmpty())
        refuse("Cannot make an option with an default value composing");
    if (!_implicitValue.isEmpty())
        refuse("Cannot make an option with an implicit value composing");
    _composing = true;
    return *this;
}

OptionDescription& OptionDescription::positional(std::int32_t start, std::int32_t end) {
    // Accepts 1 to 1, 2 to 5 and 3 to -1; refuses 0 to 1, 1 to 0 and 3 to 2. It must precede the
    // subtraction below, which cannot overflow once start is at least 1 and end is at least -1.
    if (start < 1 || (end != -1 && (end < 1 || end < start))) {
        refuse("Invalid positional specification:  \"start\": " + std::to_string(start) +
               ", \"end\": " + std::to_string(end));
    }
    // A range such as 1 to 3 covers several arguments and needs a list to hold them, while 2 to 2
    // covers one and suits any type.
    if (end - start > 0 && _type != OptionType::StringVector)
        refuse("Positional range implies that multiple values are allowed, but option is not "
               "registered as type StringVector");
    _positionalFrom = start;
    _positionalTo = end;
    return *this;
}

OptionDescription& OptionDescription::addConstraint(Constraint* constraint) {
    // The handle owns the constraint from here on, also when making the
    // handle itself fails.
    std::unique_ptr<Constraint> owned(constraint);
    // If the vector cannot grow, the temporary shared handle deletes the constraint. The pointer
    // must come from new and be passed once: a second call with it would create an independent
    // handle and delete it twice.
    _constraintList.push_back(std::shared_ptr<Constraint>(std::move(owned)));
    return *this;
}

OptionDescription& OptionDescription::incompatibleWith(const std::string& otherDottedName) {
    return addConstraint(new MutuallyExclusiveKeyConstraint(_dottedName, otherDottedName));
}

// The demand runs one way: this option needs the other, not the reverse. The other name is not
// looked up here, so it may belong to an option registered later.
OptionDescription& OptionDescription::requiresOption(const std::string& otherDottedName) {
    return addConstraint(new RequiresOtherKeyConstraint(_dottedName, otherDottedName));
}

OptionDescription& OptionDescription::validRange(std::int32_t min, std::int32_t max) {
    // The type is settled before the constraint is allocated, so a refusal has nothing to release.
    switch (_type) {
        case OptionType::Double:
        case OptionType::Int:
        case OptionType::Long:
        case OptionType::UnsignedLongLong:
        case OptionType::Unsigned:
            break;
        default:
            refuse("only options registered as a numeric type can have a valid range, "
                   "but option has type: " +
                   typeCode(_type));
    }
    return addConstraint(new NumericKeyConstraint(_dottedName, min, max));
}

OptionDescription& OptionDescription::format(const std::string& regexFormat,
                                             const std::string& displayFormat) {
    if (_type != OptionType::String)
        refuse("only options registered as a string type can have a required format, "
               "but option has type: " +
               typeCode(_type));
    // The pattern is stored without being compiled, so a malformed one goes unnoticed at
    // registration and appears as a format failure when a value is checked.
    return addConstraint(new StringFormatKeyConstraint(_dottedName, regexFormat, displayFormat));
}

}  // namespace telvo::optionenvironment
