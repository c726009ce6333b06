/*
 * Stores explicit and default option values in two maps, guards changes with constraints and
 * renders the explicit values as a nested document. Until validate first succeeds, changes are
 * stored unchecked; after that, set and setAll copy the explicit map, apply the change, run
 * validate again and put the copy back on failure. Constraints read through get, so they see the
 * changed values while the change is still provisional. Rendering walks the sorted map and
 * recurses once for each run of keys that share a section.
 */
#include "telvo/util/options/environment.h"

#include <iostream>
#include <limits>
#include <set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/constraints.h"

namespace telvo::optionenvironment {

namespace {

// For example, 2^64-1 exceeds the limit of 2^63-1 and becomes the double 18446744073709551616,
// rounded up by one, while 2^41 goes the integer way and comes out as a long.
void appendUnsigned(BSONObjBuilder& builder, const std::string& name, std::uint64_t number) {
    // A number beyond the signed 64-bit range has no integer element; a
    // double keeps its magnitude instead of wrapping it into a negative one.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        builder.append(name, static_cast<double>(number));
    else
        builder.appendFittingNumber(name, static_cast<long long>(number));
}

void appendLeaf(BSONObjBuilder& builder, const std::string& name, const Value& value) {
    switch (value.valueType()) {
        case OptionType::String: {
            const std::string text = value.as<std::string>();
            // A string option given without text reads as a set flag.
            if (text.empty())
                builder.append(name, true);
            else
                builder.append(name, text);
            break;
        }
        case OptionType::Int:
            builder.append(name, value.as<std::int32_t>());
            break;
        case OptionType::Double:
            builder.append(name, value.as<double>());
            break;
        case OptionType::Bool:
            builder.append(name, value.as<bool>());
            break;
        case OptionType::Long:
            builder.appendFittingNumber(name, value.as<Long32>().value);
            break;
        // Both unsigned types are read through the 64-bit getter, so the range decision in
        // appendUnsigned covers them alike.
        case OptionType::Unsigned:
        case OptionType::UnsignedLongLong:
            appendUnsigned(builder, name, value.as<std::uint64_t>());
            break;
        case OptionType::StringVector: {
            BSONArrayBuilder array(builder.subarrayStart(name));
            for (const std::string& element : value.as<StringVector>())
                array.append(element);
            // The nested array has to be finished before the parent builder receives its next
            // field.
            array.done();
            break;
        }
        case OptionType::StringMap: {
            BSONObjBuilder sub(builder.subobjStart(name));
            for (const auto& [key, text] : value.as<StringMap>())
                sub.append(key, text);
            sub.done();
            break;
        }
        // A type without a rendering of its own becomes a readable string, so one such value does
        // not stop the rest of the document.
        case OptionType::None:
        case OptionType::Switch:
            builder.append(name, "UNKNOWN TYPE: " + demangleName(value.type()));
            break;
    }
}

}  // namespace

// The pointer goes into a list separate from the general constraints because validate runs this
// list first. Adding one after validation checks nothing yet; it takes effect at the next change
// or validate call.
Status Environment::addKeyConstraint(KeyConstraint* keyConstraint) {
    _keyConstraints.push_back(keyConstraint);
    return Status::OK();
}

Status Environment::addConstraint(Constraint* constraint) {
    _constraints.push_back(constraint);
    return Status::OK();
}

Status Environment::get(const Key& key, Value* value) const {
    // The two maps have separate end iterators, so each lookup is tested against the end of the
    // map it searched.
    auto found = _values.find(key);
    if (found == _values.end()) {
        found = _defaultValues.find(key);
        if (found == _defaultValues.end())
            return Status(ErrorCode::NoSuchKey, "Value not found for key: " + key);
    }
    *value = found->second;
    return Status::OK();
}

// Turns a failed typed read into NoSuchKey, so callers of the typed get meet one code for an
// absent key and for a value of another type. The original code survives in the text, through
// toString.
Status Environment::typedReadFailure(const Key& key, const Status& readStatus) {
    if (readStatus.isOK())
        return readStatus;
    return Status(ErrorCode::NoSuchKey,
                  "Error getting value for key: \"" + key + "\": " + readStatus.toString());
}

Status Environment::revalidateOrRestore(ValueMap saved) {
    if (!_validated)
        return Status::OK();
    // A failure here does not clear _validated, so later changes are still checked after the old
    // values are back.
    Status status = validate();
    if (!status.isOK())
        _values = std::move(saved);
    return status;
}

Status Environment::set(const Key& key, const Value& value) {
    if (value.isEmpty())
        return Status(ErrorCode::InternalError, "Attempted to add an empty value");
    // The copy must be taken before the write below. It holds the whole map, so a key that was
    // absent before a refused change is absent again afterwards.
    ValueMap saved = _values;
    _values[key] = value;
    return revalidateOrRestore(std::move(saved));
}

Status Environment::setDefault(const Key& key, const Value& value) {
    if (value.isEmpty())
        return Status(ErrorCode::InternalError, "Attempted to set an empty default value");
    // This path runs no constraints, yet get would hand the default to them, so a default accepted
    // now could break a rule unnoticed.
    if (_validated)
        return Status(ErrorCode::InternalError,
                      "Attempted to set a default value after calling validate");
    _defaultValues[key] = value;
    return Status::OK();
}

Status Environment::setAll(const Environment& other) {
    // The values are checked together after the last one is copied. If a requires b, an
    // environment holding both is accepted, whereas setting a alone first would be refused. A
    // failure undoes the whole batch.
    ValueMap saved = _values;
    for (const auto& [key, value] : other._values)
        _values[key] = value;
    return revalidateOrRestore(std::move(saved));
}

bool Environment::count(const Key& key) const {
    return _values.count(key) > 0 || _defaultValues.count(key) > 0;
}

Value Environment::operator[](const Key& key) const {
    // get writes its destination only on success, so the status can be dropped: a missing key
    // leaves this Value empty.
    Value value;
    (void)get(key, &value);
    return value;
}

Status Environment::validate() {
    for (KeyConstraint* keyConstraint : _keyConstraints) {
        Status status = keyConstraint->check(*this);
        if (!status.isOK())
            return status;
    }
    for (Constraint* constraint : _constraints) {
        Status status = constraint->check(*this);
        if (!status.isOK())
            return status;
    }
    // Reached only when no constraint failed. After a failed first validation, defaults can still
    // be set and changes are still stored unchecked.
    _validated = true;
    return Status::OK();
}

void Environment::appendValueMap(const ValueMap& values, BSONObjBuilder& builder) {
    // A key that holds a value of its own and also heads dotted keys ("a"
    // and "a.b") cannot be both a field and a sub-document of one name;
    // the dotted keys under it then keep their whole names as fields.
    std::set<std::string> leafNames;
    // Collected before the walk so that a dotted key can be tested by its first part alone,
    // wherever the plain key sits in the map.
    for (const auto& entry : values) {
        if (entry.first.find('.') == std::string::npos)
            leafNames.insert(entry.first);
    }

    for (auto it = values.begin(); it != values.end();) {
        const std::string& key = it->first;
        const std::size_t dot = key.find('.');
        if (dot == std::string::npos || leafNames.count(key.substr(0, dot))) {
            appendLeaf(builder, key, it->second);
            ++it;
            continue;
        }

        // Every key that begins with "<section>." sits in one run of the map.
        const std::string section = key.substr(0, dot);
        // With "a.x" and "a.y.z", the run for section "a" yields the keys "x" and "y.z"; the
        // recursion writes x as a field and opens y for z. Each level removes one dot, so the
        // recursion ends.
        ValueMap sectionValues;
        for (; it != values.end(); ++it) {
            const std::size_t nextDot = it->first.find('.');
            if (nextDot == std::string::npos || it->first.compare(0, nextDot, section) != 0)
                break;
            sectionValues[it->first.substr(nextDot + 1)] = it->second;
        }
        BSONObjBuilder sub(builder.subobjStart(section));
        appendValueMap(sectionValues, sub);
        sub.done();
    }
}

BSONObj Environment::toBSON() const {
    BSONObjBuilder builder(512);
    // Defaults are not passed on, so the document shows what was set explicitly, not everything
    // that get would return.
    appendValueMap(_values, builder);
    return builder.obj();
}

void Environment::dump() const {
    for (const auto& [key, value] : _values)
        std::cout << "Key: '" << key << "', Value: '" << value.toString() << "'" << std::endl;
}

}  // namespace telvo::optionenvironment
