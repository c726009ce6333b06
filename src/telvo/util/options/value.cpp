#include "telvo/util/options/value.h"

#include <cinttypes>
#include <cstdio>
#include <istream>
#include <limits>
#include <ostream>

#include "telvo/foundation/assert_util.h"

namespace telvo::optionenvironment {

std::ostream& operator<<(std::ostream& stream, const Long32& number) {
    return stream << number.value;
}

std::istream& operator>>(std::istream& stream, Long32& number) {
    // Read wide, then refuse what a 32-bit Long cannot hold, as the Int
    // reader does for its own type.
    long long wide = 0;
    stream >> wide;
    if (!stream.fail()) {
        if (wide < std::numeric_limits<std::int32_t>::min() ||
            wide > std::numeric_limits<std::int32_t>::max())
            stream.setstate(std::ios::failbit);
        else
            number.value = static_cast<std::int32_t>(wide);
    }
    return stream;
}

namespace {

std::string typeName(Value::Type type) {
    switch (type) {
        case OptionType::StringVector:
            return "StringVector";
        case OptionType::StringMap:
            return "StringMap";
        case OptionType::Bool:
            return "Bool";
        case OptionType::Double:
            return "Double";
        case OptionType::Int:
            return "Int";
        case OptionType::Long:
            return "Long";
        case OptionType::String:
            return "String";
        case OptionType::UnsignedLongLong:
            return "UnsignedLongLong";
        case OptionType::Unsigned:
            return "Unsigned";
        case OptionType::None:
            return "None";
        case OptionType::Switch:  // declares options only; no Value holds it
            break;
    }
    return "Unknown";
}

Status mismatch(const char* wanted, const Value& value) {
    return Status(ErrorCode::TypeMismatch,
                  std::string("Attempting to get Value as type: ") + wanted +
                      ", but Value is of type: " + value.typeToString());
}

Status notConvertible(const Value& value, const char* wanted) {
    return Status(ErrorCode::TypeMismatch,
                  "Value of type: " + value.typeToString() + " is not convertible to type: " +
                      wanted);
}

template <typename... Args>
std::string printed(const char* format, Args... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, args...);
    return buffer;
}

}  // namespace

const std::type_info& Value::type() const {
    switch (_type) {
        case Type::StringVector:
            return typeid(optionenvironment::StringVector);
        case Type::StringMap:
            return typeid(optionenvironment::StringMap);
        case Type::Bool:
            return typeid(bool);
        case Type::Double:
            return typeid(double);
        case Type::Int:
            return typeid(std::int32_t);
        case Type::Long:
            return typeid(Long32);
        case Type::String:
            return typeid(std::string);
        case Type::UnsignedLongLong:
            return typeid(std::uint64_t);
        case Type::Unsigned:
            return typeid(std::uint32_t);
        case Type::None:
        case Type::Switch:
            break;
    }
    return typeid(void);
}

std::string Value::typeToString() const {
    return typeName(_type);
}

Status Value::get(optionenvironment::StringVector* out) const {
    if (_type != Type::StringVector)
        return mismatch("StringVector", *this);
    *out = _stringVectorVal;
    return Status::OK();
}

Status Value::get(optionenvironment::StringMap* out) const {
    if (_type != Type::StringMap)
        return mismatch("StringMap", *this);
    *out = _stringMapVal;
    return Status::OK();
}

Status Value::get(bool* out) const {
    if (_type != Type::Bool)
        return mismatch("Bool", *this);
    *out = _scalar.boolVal;
    return Status::OK();
}

Status Value::get(double* out) const {
    if (_type != Type::Double)
        return mismatch("Double", *this);
    *out = _scalar.doubleVal;
    return Status::OK();
}

Status Value::get(std::int32_t* out) const {
    if (_type != Type::Int)
        return mismatch("Int", *this);
    *out = _scalar.intVal;
    return Status::OK();
}

Status Value::get(Long32* out) const {
    if (_type == Type::Long)
        *out = Long32(_scalar.longVal);
    else if (_type == Type::Int)
        *out = Long32(_scalar.intVal);
    else
        return notConvertible(*this, "Long");
    return Status::OK();
}

Status Value::get(std::string* out) const {
    if (_type != Type::String)
        return mismatch("string", *this);
    *out = _stringVal;
    return Status::OK();
}

Status Value::get(std::uint64_t* out) const {
    if (_type == Type::UnsignedLongLong)
        *out = _scalar.unsignedLongLongVal;
    else if (_type == Type::Unsigned)
        *out = _scalar.unsignedVal;
    else
        return notConvertible(*this, "UnsignedLongLong");
    return Status::OK();
}

Status Value::get(std::uint32_t* out) const {
    if (_type != Type::Unsigned)
        return mismatch("Unsigned", *this);
    *out = _scalar.unsignedVal;
    return Status::OK();
}

void Value::throwIfFailed(const Status& status) {
    if (!status.isOK())
        massertFailed(17114,
                      "failed to extract typed value from Value container: " + status.toString());
}

bool Value::equal(const Value& other) const {
    if (_type != other._type)
        return false;
    switch (_type) {
        case Type::StringVector:
            return _stringVectorVal == other._stringVectorVal;
        case Type::StringMap:
            return _stringMapVal == other._stringMapVal;
        case Type::Bool:
            return _scalar.boolVal == other._scalar.boolVal;
        case Type::Double:
            return _scalar.doubleVal == other._scalar.doubleVal;
        case Type::Int:
            return _scalar.intVal == other._scalar.intVal;
        case Type::Long:
            return _scalar.longVal == other._scalar.longVal;
        case Type::String:
            return _stringVal == other._stringVal;
        case Type::UnsignedLongLong:
            return _scalar.unsignedLongLongVal == other._scalar.unsignedLongLongVal;
        case Type::Unsigned:
            return _scalar.unsignedVal == other._scalar.unsignedVal;
        case Type::None:
            return true;
        case Type::Switch:
            break;
    }
    return false;
}

std::string Value::toString() const {
    switch (_type) {
        case Type::StringVector: {
            std::string joined;
            for (std::size_t i = 0; i < _stringVectorVal.size(); ++i) {
                if (i > 0)
                    joined += ',';
                joined += _stringVectorVal[i];
            }
            return joined;
        }
        case Type::StringMap: {
            std::string joined;
            for (const auto& [key, value] : _stringMapVal) {
                if (!joined.empty())
                    joined += ',';
                joined += key + ':' + value;
            }
            return joined;
        }
        case Type::Bool:
            return printed("%d", _scalar.boolVal ? 1 : 0);
        case Type::Double:
            return printed("%g", _scalar.doubleVal);
        case Type::Int:
            return printed("%" PRId32, _scalar.intVal);
        case Type::Long:
            return printed("%" PRId32, _scalar.longVal);
        case Type::String:
            return _stringVal;
        case Type::UnsignedLongLong:
            return printed("%" PRIu64, _scalar.unsignedLongLongVal);
        case Type::Unsigned:
            return printed("%" PRIu32, _scalar.unsignedVal);
        case Type::None:
            return "(not set)";
        case Type::Switch:
            break;
    }
    return "(undefined)";
}

}  // namespace telvo::optionenvironment
