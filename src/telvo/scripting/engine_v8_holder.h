// BSONHolder: the native side of one lazily read script object. It keeps the
// document the object reads from, the names scripts deleted and whether the
// object may now differ from the document. It lives in the storage of its
// group (BSONHolderGroup), which its scope deletes, holders and all, when V8
// has collected the group's objects, or when the scope ends: a scan makes
// one or two per document without an allocation of their own. Used only on
// the scope's thread, inside its entry sequence.
#pragma once

#include <v8.h>

#include <cstddef>
#include <new>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class V8Scope;

class BSONHolder {
public:
    BSONHolder(V8Scope* owner, const BSONObj& document, bool isReadOnly)
        : scope(owner), doc(document.getOwned()), readOnly(isReadOnly) {}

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
// at most that much of the others' documents. Its holders live in its own
// storage and end with it. Owned by its scope, which lists its groups
// through them.
struct BSONHolderGroup {
    static constexpr std::size_t kMaxHolders = 64;
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    // Provided, so that a value-initialized group leaves its holder storage
    // unwritten.
    BSONHolderGroup() {}
    ~BSONHolderGroup() {
        for (std::size_t i = 0; i < holderCount; ++i)
            holder(i)->~BSONHolder();
    }
    BSONHolderGroup(const BSONHolderGroup&) = delete;
    BSONHolderGroup& operator=(const BSONHolderGroup&) = delete;

    bool full() const {
        return holderCount == kMaxHolders || bytes >= kMaxBytes;
    }

    // A new holder in the next free slot of a group that is not full,
    // counted with its document's bytes; a holder whose making throws
    // takes no slot.
    BSONHolder* addHolder(V8Scope* owner, const BSONObj& document, bool isReadOnly) {
        BSONHolder* const made = new (_storage[holderCount]) BSONHolder(owner, document, isReadOnly);
        ++holderCount;
        bytes += static_cast<std::size_t>(made->doc.objsize());
        return made;
    }
    BSONHolder* holder(std::size_t i) {
        return std::launder(reinterpret_cast<BSONHolder*>(_storage[i]));
    }

    V8Scope* scope = nullptr;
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

private:
    alignas(BSONHolder) unsigned char _storage[kMaxHolders][sizeof(BSONHolder)];
};

}  // namespace telvo
