// BSONField<T>: the description of one typed field of a document: its
// name and, optionally, the value to use when the field is absent.
// FieldParser (field_parser.h) reads fields through these descriptors.
//
// A plain value; descriptors are normally constants shared read-only by all
// threads.
#pragma once

#include <string>

namespace telvo {

template <typename T>
class BSONField {
public:
    explicit BSONField(const std::string& name) : _name(name), _default(), _hasDefault(false) {}
    BSONField(const std::string& name, const T& defaultValue)
        : _name(name), _default(defaultValue), _hasDefault(true) {}

    std::string name() const {
        return _name;
    }
    const T& getDefault() const {
        return _default;
    }
    bool hasDefault() const {
        return _hasDefault;
    }

private:
    std::string _name;
    T _default;
    bool _hasDefault;
};

}  // namespace telvo
