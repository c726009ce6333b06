// IndexedPathSet: could changing the field at a dotted path change an index
// key of a collection? The collection's info cache fills one set with the
// fields of every index key pattern; the update path asks it about each
// path an update touches. The answer errs towards yes: every ancestor and
// descendant of an indexed path counts as indexed, and positional parts of
// paths ("a.$.b", "a.0.b") are ignored.
//
// No lock of its own; the owner fills and reads it under the collection's
// database lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

// True when b equals a, or a begins with b followed by a '.'.
bool isPathPrefix(StringData a, StringData b);

// The path without its positional components ("$" and array indexes after
// the first component), written to out; false, out untouched, when there is
// nothing to remove.
bool canonicalIndexPath(StringData path, std::string* out);

class IndexedPathSet {
public:
    IndexedPathSet() = default;
    // A copy holds what the original does, under its number; there is no
    // move, which would leave a set emptied under the number it had.
    IndexedPathSet(const IndexedPathSet&) = default;
    IndexedPathSet& operator=(const IndexedPathSet&) = default;

    void insertPath(StringData path);
    void clear();
    bool mayBeIndexed(StringData path) const;

    // What the set holds, as one number: every change of any set takes a
    // new number from one process-wide count, and a set never changed
    // holds nothing (0). Two readings that give the same number, of this
    // set or of another, find the same paths: a caller may keep an answer
    // of mayBeIndexed beside the number it was read with.
    std::uint64_t contentsNumber() const {
        return _contentsNumber;
    }

private:
    // Whether p is a prefix path of a stored path or one of them of p.
    bool anyPrefixRelation(StringData p) const;

    void changed();

    std::set<std::string, std::less<>> _canonicalPaths;
    std::uint64_t _contentsNumber = 0;
};

}  // namespace telvo
