// FieldRef: a dotted field path such as "a.b.0.c" split once into its parts,
// so that code walking documents by path can address each part directly.
//
// The reference owns a copy of the path text; every part is a StringData
// slice into that copy, or into an owned replacement text after setPart.
// The first four parts live inline and never allocate. Slices returned by
// getPart and dottedField stay valid until the reference is changed (parse,
// clear, setPart) or destroyed.
//
// A reference belongs to one thread at a time: even dottedField may rebuild
// the path text after a replacement. It cannot be copied, since its parts
// point into its own members.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/foundation/string_data.h"

namespace telvo {

class FieldRef {
public:
    FieldRef() = default;
    explicit FieldRef(StringData path);

    FieldRef(const FieldRef&) = delete;
    FieldRef& operator=(const FieldRef&) = delete;

    // Splits path at every '.'; an empty stretch is an empty part. An empty
    // path leaves the reference as it was.
    void parse(StringData path);
    void clear();

    std::size_t numParts() const {
        return _numParts;
    }
    // i must be below numParts.
    StringData getPart(std::size_t i) const;
    // Part i becomes an owned copy of text (which may hold dots; the part
    // count stays). i must be below numParts.
    void setPart(std::size_t i, StringData text);

    // The path text from the part at offset on; empty beyond the last part.
    StringData dottedField(std::size_t offset = 0) const;

    // The parts joined by dots equal dottedPath; never for zero parts.
    bool equalsDottedPath(StringData dottedPath) const;
    // A strict prefix by whole parts: "a" of "a.b", not of "a" or "ab".
    bool isPrefixOf(const FieldRef& other) const;
    std::size_t commonPrefixSize(const FieldRef& other) const;

    // -1, 0 or 1, part by part, a shorter path first among equal parts:
    // a < a.b < a.b.c < a.c < ab.
    int compare(const FieldRef& other) const;
    bool operator<(const FieldRef& other) const {
        return compare(other) < 0;
    }

private:
    static constexpr std::size_t kInlineParts = 4;

    void appendPart(StringData part);
    StringData& partAt(std::size_t i) const;
    void rebuildPathText() const;

    std::size_t _numParts = 0;
    // Mutable: dottedField re-points the parts when it rebuilds the text.
    mutable StringData _inlineParts[kInlineParts];
    mutable std::vector<StringData> _extraParts;
    mutable std::string _pathText;
    mutable std::vector<std::string> _replacementTexts;
};

std::ostream& operator<<(std::ostream& stream, const FieldRef& field);

}  // namespace telvo
