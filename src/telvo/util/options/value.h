// optionenvironment::Value: one parsed start-up option value, tagged with one
// of nine types, or the empty Value. The parsers make Values, the option
// environment keeps them by dotted name, and storage code reads them back with
// the typed getters, which convert only where the rules below allow.
//
// A Value owns copies of what it holds and is copied deeply. It has no lock:
// a Value belongs to one thread at a time (option handling runs on the
// start-up thread).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "telvo/foundation/status.h"

namespace telvo::optionenvironment {

typedef std::vector<std::string> StringVector;
typedef std::map<std::string, std::string> StringMap;

// The dotted name of an option, such as "net.port".
typedef std::string Key;

// The number of a Long option. Long options hold signed 32-bit numbers just
// as Int options do, yet the two are different types to every typed read,
// conversion and message, so the number gets a type of its own.
struct Long32 {
    constexpr Long32() = default;
    constexpr explicit Long32(std::int32_t v) : value(v) {}

    bool operator==(const Long32&) const = default;

    std::int32_t value = 0;
};

// Text forms, so that the command-line parser can read and print Long options
// like any other number: the reader refuses what does not fit in 32 bits.
std::ostream& operator<<(std::ostream& stream, const Long32& number);
std::istream& operator>>(std::istream& stream, Long32& number);

// The type of an option value, one list for both of its uses: the tag of a
// Value, and the type an option is declared with (OptionDescription). Codes 0
// to 8 name the nine value types and are shared by both. Switch only declares
// an option that takes no argument (its value is a Bool), and None only tags
// the empty Value: no Value holds a Switch and no option is declared None.
// The codes appear in messages about declared types; the names (typeToString)
// in messages about values. Scoped, since StringVector and StringMap also name
// the value containers.
enum class OptionType : std::int32_t {
    StringVector = 0,
    StringMap = 1,
    Bool = 2,
    Double = 3,
    Int = 4,
    Long = 5,
    String = 6,
    UnsignedLongLong = 7,
    Unsigned = 8,
    Switch = 9,
    None = 10,
};

class Value {
public:
    // The tag: one of the nine value types, or None for the empty Value.
    using Type = OptionType;

    Value() : _type(Type::None) {}
    explicit Value(const optionenvironment::StringVector& v) : _stringVectorVal(v), _type(Type::StringVector) {}
    explicit Value(const optionenvironment::StringMap& v) : _stringMapVal(v), _type(Type::StringMap) {}
    explicit Value(bool v) : _type(Type::Bool) {
        _scalar.boolVal = v;
    }
    explicit Value(double v) : _type(Type::Double) {
        _scalar.doubleVal = v;
    }
    explicit Value(std::int32_t v) : _type(Type::Int) {
        _scalar.intVal = v;
    }
    explicit Value(Long32 v) : _type(Type::Long) {
        _scalar.longVal = v.value;
    }
    explicit Value(const std::string& v) : _stringVal(v), _type(Type::String) {}
    explicit Value(const char* v) : _stringVal(v), _type(Type::String) {}
    explicit Value(std::uint64_t v) : _type(Type::UnsignedLongLong) {
        _scalar.unsignedLongLongVal = v;
    }
    explicit Value(std::uint32_t v) : _type(Type::Unsigned) {
        _scalar.unsignedVal = v;
    }

    bool isEmpty() const {
        return _type == Type::None;
    }

    Type valueType() const {
        return _type;
    }

    // The run-time identity of the held type; that of void for the empty Value.
    const std::type_info& type() const;

    // "StringVector" ... "None", the names messages show.
    std::string typeToString() const;

    // Copy the held value into the destination when the tag allows it; else
    // TypeMismatch and the destination is left as it was. Long reads also
    // accept Int, unsigned 64-bit reads also accept Unsigned; nothing else
    // converts.
    Status get(optionenvironment::StringVector* out) const;
    Status get(optionenvironment::StringMap* out) const;
    Status get(bool* out) const;
    Status get(double* out) const;
    Status get(std::int32_t* out) const;
    Status get(Long32* out) const;
    Status get(std::string* out) const;
    Status get(std::uint64_t* out) const;
    Status get(std::uint32_t* out) const;

    // get, with a failure thrown as MsgAssertionException 17114.
    template <typename T>
    T as() const {
        T result{};
        throwIfFailed(get(&result));
        return result;
    }

    // Same tag and same held value; a NaN equals nothing, two empty Values
    // are equal.
    bool equal(const Value& other) const;

    // The printable form: lists joined by ",", maps as "k:v" joined by ",",
    // numbers as printf writes them, "(not set)" for the empty Value.
    std::string toString() const;

private:
    static void throwIfFailed(const Status& status);

    optionenvironment::StringVector _stringVectorVal;
    optionenvironment::StringMap _stringMapVal;
    std::string _stringVal;
    union {
        bool boolVal;
        double doubleVal;
        std::int32_t intVal;
        std::int32_t longVal;
        std::uint64_t unsignedLongLongVal;
        std::uint32_t unsignedVal;
    } _scalar{};
    Type _type;
};

}  // namespace telvo::optionenvironment
