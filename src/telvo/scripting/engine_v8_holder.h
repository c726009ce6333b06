// BSONHolder: the native side of one lazily read script object. It keeps the
// document the object reads from, the names scripts deleted and whether the
// object may now differ from the document. It is owned by its scope, which
// deletes it when V8 has collected its object and the other objects of its
// group (BSONHolderGroup), or when the scope ends; the scope's holders form a
// list through the holders themselves, which each joins when made and leaves
// when deleted. Holders are made and freed through their scope
// (V8Scope::newHolder, freeHolder), which keeps the storage of freed ones for
// the next: a scan makes and frees one or two per document. Used only on the
// scope's thread, inside its entry sequence.
#pragma once

#include <v8.h>

#include <array>
#include <cstddef>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class V8Scope;

class BSONHolder {
public:
    BSONHolder(V8Scope* scope, const BSONObj& doc, bool readOnly);
    ~BSONHolder();

    BSONHolder(const BSONHolder&) = delete;
    BSONHolder& operator=(const BSONHolder&) = delete;

    V8Scope* const scope;
    const BSONObj doc;
    bool modified = false;
    // Whether the object's backing object (what scripts set, the values
    // kept converted) was made.
    bool backed = false;
    const bool readOnly;
    std::set<std::string> removed;

    // The scope's list of holders.
    BSONHolder* previousHolder = nullptr;
    BSONHolder* nextHolder = nullptr;
};

// The holders of lazily read objects made one after another, deleted
// together once V8 has collected all of their objects: each object keeps the
// group's token, a plain script object no script reaches, in an internal
// field, and the group holds its token by a weak handle, so that a document
// costs no weak handle and no collection callback of its own. While a group
// takes new holders (it is its scope's open group) it keeps a blank lazily
// read object of each kind that holds its token, which the new objects are
// clones of; it stops at kMaxHolders holders or documents of kMaxBytes, and
// then lets its blanks and so its token go: an object a script keeps keeps
// at most that much of the others' documents. Owned by its scope, which lists
// its groups through them.
struct BSONHolderGroup {
    static constexpr std::size_t kMaxHolders = 64;
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    bool full() const {
        return holderCount == kMaxHolders || bytes >= kMaxBytes;
    }

    V8Scope* scope = nullptr;
    std::array<BSONHolder*, kMaxHolders> holders{};
    std::size_t holderCount = 0;
    std::size_t bytes = 0;
    // The bytes of the documents told to the isolate as memory its objects
    // hold: all of them, once the group stops taking holders.
    std::size_t toldBytes = 0;
    v8::Global<v8::Object> token;
    // The blanks of the open group: writable, read-only (empty until used).
    v8::Global<v8::Object> blankLazy, blankReadOnly;

    // The scope's list of groups.
    BSONHolderGroup* previousGroup = nullptr;
    BSONHolderGroup* nextGroup = nullptr;
};

}  // namespace telvo
