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
    void insertPath(StringData path);
    void clear();
    bool mayBeIndexed(StringData path) const;

private:
    std::set<std::string, std::less<>> _canonicalPaths;
};

}  // namespace telvo
