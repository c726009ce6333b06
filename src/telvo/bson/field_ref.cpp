/*
 * Splits a dotted path into slices of one owned string, compares paths part by part, and joins the
 * parts again when the whole text is asked for. parse settles _pathText first and then records its
 * parts through appendPart. setPart moves a part into _replacementTexts and leaves _pathText
 * stale; a non-empty _replacementTexts is the mark of that. dottedField sees the mark and calls
 * rebuildPathText, while the comparisons read the parts and need no rebuild.
 */
#include "telvo/bson/field_ref.h"

#include <algorithm>
#include <ostream>

namespace telvo {

FieldRef::FieldRef(StringData path) {
    parse(path);
}

void FieldRef::parse(StringData path) {
    if (path.size() == 0)
        return;
    if (_numParts == 0) {
        // A reference without parts holds no text the path could be a
        // slice of: the path is copied straight into its own text.
        _pathText.assign(path.rawData(), path.size());
    } else {
        // Copied before clearing: the path may be a slice of this reference.
        std::string text(path.rawData(), path.size());
        clear();
        _pathText.swap(text);
    }
    const char* const chars = _pathText.data();
    const std::size_t size = _pathText.size();
    std::size_t start = 0;
    // p runs up to size itself, so that the last part is closed too: "a..b" gives "a", "" and "b",
    // and "." gives two empty parts.
    for (std::size_t p = 0;; ++p) {
        if (p == size || chars[p] == '.') {
            appendPart(p == start ? StringData() : StringData(chars + start, p - start));
            if (p == size)
                break;
            start = p + 1;
        }
    }
}

void FieldRef::clear() {
    _numParts = 0;
    _extraParts.clear();
    _pathText.clear();
    _replacementTexts.clear();
}

void FieldRef::appendPart(StringData part) {
    if (_numParts < kInlineParts)
        _inlineParts[_numParts] = part;
    else
        _extraParts.push_back(part);
    ++_numParts;
}

StringData& FieldRef::partAt(std::size_t i) const {
    return i < kInlineParts ? _inlineParts[i] : _extraParts[i - kInlineParts];
}

StringData FieldRef::getPart(std::size_t i) const {
    return partAt(i);
}

void FieldRef::setPart(std::size_t i, StringData text) {
    // Sized for all parts at once: growing it later could move the strings, and with them the
    // short texts that parts already point into.
    if (_replacementTexts.size() != _numParts)
        _replacementTexts.resize(_numParts);
    _replacementTexts[i].assign(text.rawData() ? text.rawData() : "", text.size());
    partAt(i) = StringData(_replacementTexts[i].data(), _replacementTexts[i].size());
}

void FieldRef::rebuildPathText() const {
    std::string rebuilt;
    // Needs at least one part, since 0 would wrap around; dottedField returns earlier in that
    // case. The size fits parts of one character with their dots.
    rebuilt.reserve(2 * _numParts - 1);
    for (std::size_t i = 0; i < _numParts; ++i) {
        if (i > 0)
            rebuilt += '.';
        const StringData part = partAt(i);
        rebuilt.append(part.rawData() ? part.rawData() : "", part.size());
    }
    _pathText.swap(rebuilt);
    // From here just the sizes of the old slices are used. For parts a, xyz and c the new
    // positions are 0, 2 and 6.
    std::size_t position = 0;
    for (std::size_t i = 0; i < _numParts; ++i) {
        StringData& part = partAt(i);
        const std::size_t partSize = part.size();
        part = StringData(_pathText.data() + position, partSize);
        position += partSize + 1;
    }
    // Cleared last, once no part points into these strings; being empty also marks _pathText as
    // current.
    _replacementTexts.clear();
}

StringData FieldRef::dottedField(std::size_t offset) const {
    if (_numParts == 0 || offset >= _numParts)
        return StringData();
    if (!_replacementTexts.empty())
        rebuildPathText();
    // For "a.b.c" and offset 2 this skips 4 characters and leaves "c".
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < offset; ++i)
        skipped += partAt(i).size() + 1;
    return StringData(_pathText.data() + skipped, _pathText.size() - skipped);
}

bool FieldRef::equalsDottedPath(StringData dottedPath) const {
    if (_numParts == 0)
        return false;
    StringData rest = dottedPath;
    for (std::size_t i = 0; i < _numParts; ++i) {
        const StringData part = partAt(i);
        if (rest.size() < part.size() || rest.substr(0, part.size()) != part)
            return false;
        if (i + 1 == _numParts)
            return rest.size() == part.size();
        // The size test must come first, as it keeps the index within rest.
        if (rest.size() == part.size() || rest[part.size()] != '.')
            return false;
        rest = rest.substr(part.size() + 1);
    }
    return false;
}

std::size_t FieldRef::commonPrefixSize(const FieldRef& other) const {
    const std::size_t shared = std::min(_numParts, other._numParts);
    std::size_t equal = 0;
    while (equal < shared && partAt(equal) == other.partAt(equal))
        ++equal;
    return equal;
}

bool FieldRef::isPrefixOf(const FieldRef& other) const {
    return _numParts > 0 && _numParts < other._numParts && commonPrefixSize(other) == _numParts;
}

// Comparing parts differs from comparing text: a.b sorts before a-b, since part a is shorter than
// a-b, although '-' precedes '.' as a character.
int FieldRef::compare(const FieldRef& other) const {
    const std::size_t shared = std::min(_numParts, other._numParts);
    for (std::size_t i = 0; i < shared; ++i) {
        const int partOrder = partAt(i).compare(other.partAt(i));
        if (partOrder != 0)
            return partOrder < 0 ? -1 : 1;
    }
    if (_numParts == other._numParts)
        return 0;
    return _numParts < other._numParts ? -1 : 1;
}

std::ostream& operator<<(std::ostream& stream, const FieldRef& field) {
    const StringData text = field.dottedField();
    return stream.write(text.rawData(), static_cast<std::streamsize>(text.size()));
}

}  // namespace telvo
