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
        case Value::StringVector:
            return "StringVector";
        case Value::StringMap:
            return "StringMap";
        case Value::Bool:
            return "Bool";
        case Value::Double:
            return "Double";
        case Value::Int:
            return "Int";
        case Value::Long:
            return "Long";
        case Value::String:
            return "String";
        case Value::UnsignedLongLong:
            return "UnsignedLongLong";
        case Value::Unsigned:
            return "Unsigned";
        case Value::None:
            return "None";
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
        case StringVector:
            return typeid(optionenvironment::StringVector);
        case StringMap:
            return typeid(optionenvironment::StringMap);
        case Bool:
            return typeid(bool);
        case Double:
            return typeid(double);
        case Int:
            return typeid(std::int32_t);
        case Long:
            return typeid(Long32);
        case String:
            return typeid(std::string);
        case UnsignedLongLong:
            return typeid(std::uint64_t);
        case Unsigned:
            return typeid(std::uint32_t);
        case None:
            break;
    }
    return typeid(void);
}

std::string Value::typeToString() const {
    return typeName(_type);
}

Status Value::get(optionenvironment::StringVector* out) const {
    if (_type != StringVector)
        return mismatch("StringVector", *this);
    *out = _stringVectorVal;
    return Status::OK();
}

Status Value::get(optionenvironment::StringMap* out) const {
    if (_type != StringMap)
        return mismatch("StringMap", *this);
    *out = _stringMapVal;
    return Status::OK();
}

Status Value::get(bool* out) const {
    if (_type != Bool)
        return mismatch("Bool", *this);
    *out = _scalar.boolVal;
    return Status::OK();
}

Status Value::get(double* out) const {
    if (_type != Double)
        return mismatch("Double", *this);
    *out = _scalar.doubleVal;
    return Status::OK();
}

Status Value::get(std::int32_t* out) const {
    if (_type != Int)
        return mismatch("Int", *this);
    *out = _scalar.intVal;
    return Status::OK();
}

Status Value::get(Long32* out) const {
    if (_type == Long)
        *out = Long32(_scalar.longVal);
    else if (_type == Int)
        *out = Long32(_scalar.intVal);
    else
        return notConvertible(*this, "Long");
    return Status::OK();
}

Status Value::get(std::string* out) const {
    if (_type != String)
        return mismatch("string", *this);
    *out = _stringVal;
    return Status::OK();
}

Status Value::get(std::uint64_t* out) const {
    if (_type == UnsignedLongLong)
        *out = _scalar.unsignedLongLongVal;
    else if (_type == Unsigned)
        *out = _scalar.unsignedVal;
    else
        return notConvertible(*this, "UnsignedLongLong");
    return Status::OK();
}

Status Value::get(std::uint32_t* out) const {
    if (_type != Unsigned)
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
        case StringVector:
            return _stringVectorVal == other._stringVectorVal;
        case StringMap:
            return _stringMapVal == other._stringMapVal;
        case Bool:
            return _scalar.boolVal == other._scalar.boolVal;
        case Double:
            return _scalar.doubleVal == other._scalar.doubleVal;
        case Int:
            return _scalar.intVal == other._scalar.intVal;
        case Long:
            return _scalar.longVal == other._scalar.longVal;
        case String:
            return _stringVal == other._stringVal;
        case UnsignedLongLong:
            return _scalar.unsignedLongLongVal == other._scalar.unsignedLongLongVal;
        case Unsigned:
            return _scalar.unsignedVal == other._scalar.unsignedVal;
        case None:
            return true;
    }
    return false;
}

std::string Value::toString() const {
    switch (_type) {
        case StringVector: {
            std::string joined;
            for (std::size_t i = 0; i < _stringVectorVal.size(); ++i) {
                if (i > 0)
                    joined += ',';
                joined += _stringVectorVal[i];
            }
            return joined;
        }
        case StringMap: {
            std::string joined;
            for (const auto& [key, value] : _stringMapVal) {
                if (!joined.empty())
                    joined += ',';
                joined += key + ':' + value;
            }
            return joined;
        }
        case Bool:
            return printed("%d", _scalar.boolVal ? 1 : 0);
        case Double:
            return printed("%g", _scalar.doubleVal);
        case Int:
            return printed("%" PRId32, _scalar.intVal);
        case Long:
            return printed("%" PRId32, _scalar.longVal);
        case String:
            return _stringVal;
        case UnsignedLongLong:
            return printed("%" PRIu64, _scalar.unsignedLongLongVal);
        case Unsigned:
            return printed("%" PRIu32, _scalar.unsignedVal);
        case None:
            return "(not set)";
    }
    return "(undefined)";
}

}  // namespace telvo::optionenvironment
