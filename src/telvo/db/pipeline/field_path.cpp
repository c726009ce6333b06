/*
 * Splits a dotted path into field names, checks them and joins them again with dots. Both
 * constructors check each name before the path is complete, so a finished path has at least one
 * name, which the writing code relies on.
 */
#include "telvo/db/pipeline/field_path.h"

#include <ostream>
#include <sstream>

#include "telvo/foundation/assert_util.h"

namespace telvo {

FieldPath::FieldPath(const std::string& dottedPath) {
    // Text after the last dot is a component even when it is empty: "a." yields "a" and then "",
    // which fails with 15998, and so does an empty path.
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = dottedPath.find('.', start);
        if (dot == std::string::npos) {
            std::string last = dottedPath.substr(start);
            checkFieldName(last);
            _fieldNames.push_back(std::move(last));
            break;
        }
        std::string component = dottedPath.substr(start, dot - start);
        checkFieldName(component);
        _fieldNames.push_back(std::move(component));
        start = dot + 1;
    }
    verify(getPathLength() > 0);
}

FieldPath::FieldPath(const std::vector<std::string>& fieldNames) {
    massert(16409, "FieldPath cannot be constructed from an empty vector.", !fieldNames.empty());
    for (const std::string& name : fieldNames)
        checkFieldName(name);
    _fieldNames = fieldNames;
}

void FieldPath::checkFieldName(const std::string& name) {
    uassert(15998, "FieldPath field names may not be empty strings.", !name.empty());
    // The empty check has to come first, because name[0] is read here. Only the first character
    // counts, so b$ passes.
    uassert(16410, "FieldPath field names may not start with '$'.", name[0] != '$');
    uassert(16411, "FieldPath field names may not contain '", name.find('\0') == std::string::npos);
    // Splitting removes the dots, so of the two constructors only the one taking ready-made names
    // can fail here.
    uassert(16412, "FieldPath field names may not contain '.'.", name.find('.') == std::string::npos);
}

void FieldPath::writePath(std::ostream& out, bool fieldPrefix) const {
    if (fieldPrefix)
        out << '$';
    const std::size_t n = _fieldNames.size();
    verify(n > 0);
    out << _fieldNames[0];
    for (std::size_t i = 1; i < n; ++i)
        out << '.' << _fieldNames[i];
}

std::string FieldPath::getPath(bool fieldPrefix) const {
    std::ostringstream text;
    writePath(text, fieldPrefix);
    return text.str();
}

FieldPath FieldPath::tail() const {
    return FieldPath(std::vector<std::string>(_fieldNames.begin() + 1, _fieldNames.end()));
}

}  // namespace telvo
