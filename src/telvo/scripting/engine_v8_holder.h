// BSONHolder: the native side of one lazily read script object. It keeps the
// document the object reads from, the names scripts deleted and whether the
// object may now differ from the document. It is owned by its scope, which
// deletes it when V8 collects the object or when the scope ends; the scope's
// holders form a list through the holders themselves, which each joins when
// made and leaves when deleted. Holders are made and freed through their
// scope (V8Scope::newHolder, freeHolder), which keeps the storage of freed
// ones for the next: a scan makes and frees one or two per document. Used
// only on the scope's thread, inside its entry sequence.
#pragma once

#include <v8.h>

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

    // Makes the handle of obj weak: the holder goes when V8 collects obj.
    void track(v8::Isolate* isolate, v8::Local<v8::Object> obj);

    V8Scope* const scope;
    const BSONObj doc;
    bool modified = false;
    const bool readOnly;
    std::set<std::string> removed;

    // The scope's list of holders.
    BSONHolder* previousHolder = nullptr;
    BSONHolder* nextHolder = nullptr;

private:
    static void collected(const v8::WeakCallbackInfo<BSONHolder>& info);

    v8::Global<v8::Object> _object;
    // The document's size as told to the isolate, kept here so that the
    // holder's end, mostly inside a collection, need not read the document.
    const int _externalBytes;
};

}  // namespace telvo
