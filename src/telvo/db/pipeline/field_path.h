// FieldPath: a validated dotted path into a document, such as a.b.c, split
// into its field names. Every name is non-empty, does not start with '$' and
// holds neither '.' nor a zero byte; a path has at least one name. A plain
// immutable value, copied freely; construction of a bad path throws a user
// assertion and leaves nothing behind.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace telvo {

class FieldPath {
public:
    // Splits at every '.'; the first offending component decides the error
    // (15998 empty, 16410 leading '$', 16411 zero byte).
    explicit FieldPath(const std::string& dottedPath);
    // Ready-made names; massert 16409 when there is none, 16412 for a dot.
    explicit FieldPath(const std::vector<std::string>& fieldNames);

    std::size_t getPathLength() const {
        return _fieldNames.size();
    }
    const std::string& getFieldName(std::size_t index) const {
        return _fieldNames.at(index);
    }
    // The names joined by '.', preceded by '$' when asked.
    std::string getPath(bool fieldPrefix) const;
    void writePath(std::ostream& out, bool fieldPrefix) const;
    // All names but the first; massert 16409 for a one-name path.
    FieldPath tail() const;

    static void checkFieldName(const std::string& name);

private:
    std::vector<std::string> _fieldNames;
};

}  // namespace telvo
