// Conversion between BSON and script values, the lazily read objects and the
// script classes of BSON values that conversion constructs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/base64.h"
#include "telvo/logger/log.h"
#include "telvo/scripting/engine_v8.h"
#include "telvo/scripting/engine_v8_holder.h"

namespace telvo {

// An array, or a DBRef object, whose elements are still to be converted:
// by index into an array, by name into an object.
struct PendingBsonContents {
    v8::Local<v8::Object> target;
    BSONObjIterator elements;
    bool indexed;
    uint32_t nextIndex = 0;
};

namespace {

constexpr int kMaxConversionDepth = 500;

[[noreturn]] void conversionTooDeep() {
    uassertFailed(17279, "Exceeded depth limit of " + std::to_string(kMaxConversionDepth) +
                             " when converting js object to BSON. Do you have a cycle?");
}

// One script object that a conversion to BSON is inside of. The depth that
// the conversion passes down does not bound it alone: an object's "_id" is
// converted at the object's own depth, so that a chain of "_id" objects (a
// cycle through "_id" among them) would never reach the limit.
class ObjectInConversion {
public:
    explicit ObjectInConversion(int& count) : _count(count) {
        if (++_count > kMaxConversionDepth) {
            --_count;
            conversionTooDeep();
        }
    }
    ~ObjectInConversion() {
        --_count;
    }
    ObjectInConversion(const ObjectInConversion&) = delete;
    ObjectInConversion& operator=(const ObjectInConversion&) = delete;

private:
    int& _count;
};
constexpr int kMaxConvertedObjectSize = 16 * 1024 * 1024;
// Converted values of bigger documents are kept on the backing object.
constexpr int kCacheConvertedValuesAbove = 128;

// The internal fields of a lazily read object: its holder, its backing object
// (backingOf) and its holder group's token.
constexpr int kLazyObjectFields = 3;
constexpr int kHolderGroupTokenField = 2;

// The constructor of the lazily read classes, which scripts reach through an
// instance's constructor property. An instance it makes reads no document:
// its first internal field holds no holder. Called without new, it answers
// its receiver, as a constructor without a callback does.
void lazyConstructed(const v8::FunctionCallbackInfo<v8::Value>& info) {
    if (!info.IsConstructCall()) {
        info.GetReturnValue().Set(info.This());
        return;
    }
    if (info.This()->InternalFieldCount() == kLazyObjectFields)
        info.This()->SetAlignedPointerInInternalField(0, nullptr);
}

// The lazily read objects are the only kind with three internal fields, made
// by makeLazyObject, which stores its holder's address in the first and its
// holder group's token in the third before anything else can see the object,
// or by lazyConstructed.
BSONHolder* holderOf(v8::Local<v8::Object> obj) {
    if (obj->InternalFieldCount() != kLazyObjectFields)
        return nullptr;
    return static_cast<BSONHolder*>(obj->GetAlignedPointerFromInternalField(0));
}

// The holder of an interceptor's receiver. The interceptors belong to the
// lazily read classes alone: a receiver that is the interceptor's holder is
// one of their objects, whose fields need no count.
template <class T>
BSONHolder* receiverHolderOf(const v8::PropertyCallbackInfo<T>& info) {
    const v8::Local<v8::Object> self = info.This();
    if (self == info.Holder())
        return static_cast<BSONHolder*>(self->GetAlignedPointerFromInternalField(0));
    return holderOf(self);
}

// The object that keeps what scripts set and the values kept converted;
// made at its first use, so that an object scripts only read needs none.
v8::Local<v8::Object> backingOf(v8::Local<v8::Object> obj) {
    v8::Local<v8::Value> field = obj->GetInternalField(1);
    if (field.IsEmpty() || !field->IsObject())
        return v8::Local<v8::Object>();
    return field.As<v8::Object>();
}

// Notes on holder, obj's own, that obj has its backing object.
v8::Local<v8::Object> madeBackingOf(v8::Local<v8::Object> obj, BSONHolder* holder) {
    v8::Local<v8::Object> backing = backingOf(obj);
    if (backing.IsEmpty()) {
        backing = v8::Object::New(obj->GetIsolate());
        obj->SetInternalField(1, backing);
    }
    holder->backed = true;
    return backing;
}

// The text of a key a read of it failed on, for its message: its UTF-8,
// read without a failure of its own.
std::string failedKeyText(v8::Isolate* isolate, v8::Local<v8::Value> key) {
    const v8::String::Utf8Value text(isolate, key);
    return *text ? std::string(*text, static_cast<std::size_t>(text.length())) : std::string();
}

// Whether bsonElementToJsShallow makes a value of type a primitive (null, a
// number, a string or a boolean), which is never an object: the lazy getter
// need not ask the engine.
bool convertsToPrimitive(BSONType type) {
    switch (type) {
        case EOO:
        case Undefined:
        case Null:
        case NumberDouble:
        case NumberInt:
        case String:
        case Symbol:
        case Bool:
            return true;
        default:
            return false;
    }
}

// The lazy getter: the backing object's value, else the document's field,
// converted (and kept when worth it). keyText is key's text; it is read
// only before the conversion, which may run script code that reads other
// names, and so need not outlive that code.
v8::Local<v8::Value> lazyGet(v8::Local<v8::Object> self, BSONHolder* holder, v8::Local<v8::Value> key,
                             StringData keyText, bool indexed) {
    if (!holder)
        return v8::Local<v8::Value>();
    v8::Isolate* isolate = self->GetIsolate();
    // An object none of whose reads or writes made its backing object has
    // none to look in.
    v8::Local<v8::Object> backing = holder->backed ? backingOf(self) : v8::Local<v8::Object>();
    if (!backing.IsEmpty()) {
        v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
        const bool present = indexed ? backing->Has(ctx, key).FromMaybe(false)
                                     : backing->HasOwnProperty(ctx, key.As<v8::Name>()).FromMaybe(false);
        // A getter a script put there may throw: the read then ends with
        // the script's exception pending.
        if (present)
            return backing->Get(ctx, key).FromMaybe(v8::Local<v8::Value>());
    }
    if (!holder->removed.empty() && holder->removed.count(keyText.toString()))
        return v8::Local<v8::Value>();
    const BSONElement e = holder->doc.getField(keyText);
    if (e.eoo())
        return v8::Local<v8::Value>();
    V8Scope* scope = holder->scope;
    try {
        v8::Local<v8::Value> value = scope->bsonElementToJs(e, holder->readOnly);
        if (indexed || holder->doc.objsize() > kCacheConvertedValuesAbove ||
            (!convertsToPrimitive(e.type()) && value->IsObject()))
            madeBackingOf(self, holder)->Set(isolate->GetCurrentContext(), key, value).Check();
        if (e.type() == Object || e.type() == Array)
            holder->modified = true;
        return value;
    } catch (const DBException& ex) {
        scope->throwError(ex.toString());
    } catch (...) {
        scope->throwError((indexed ? "error getting indexed property " : "error getting property ") +
                          failedKeyText(isolate, key));
    }
    return v8::Local<v8::Value>();
}

std::string nameText(v8::Isolate* isolate, v8::Local<v8::Value> name) {
    v8::String::Utf8Value text(isolate, name);
    massert(16686, "error converting js type to Utf8Value", *text);
    return std::string(*text, text.length());
}

// The UTF-8 text of a script string, as toUtf8 gives it, in a buffer of its
// own when short: every read of a document's field and every string a
// script hands back goes through it.
class Utf8Text {
public:
    Utf8Text(v8::Isolate* isolate, v8::Local<v8::String> name) {
        // A short string of one-byte characters is most often ASCII, whose
        // bytes are its UTF-8: copied as they are, they need no encoding.
        if (name->IsOneByte()) {
            const int characters = name->Length();
            if (characters < kInlineBytes) {
                auto* bytes = reinterpret_cast<std::uint8_t*>(_inline);
                name->WriteOneByte(isolate, bytes, 0, characters, v8::String::NO_NULL_TERMINATION);
                if (isAscii(bytes, static_cast<std::size_t>(characters))) {
                    _size = characters;
                    return;
                }
            }
        }
        const int length = name->Utf8Length(isolate);
        if (length >= kInlineBytes) {
            _heap.resize(static_cast<std::size_t>(length));
            _data = _heap.data();
        }
        _size = name->WriteUtf8(isolate, _data, length, nullptr, v8::String::NO_NULL_TERMINATION);
    }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;

    StringData text() const {
        return StringData(_data, static_cast<std::size_t>(_size));
    }

private:
    static constexpr int kInlineBytes = 64;
    char _inline[kInlineBytes];
    std::string _heap;
    char* _data = _inline;
    int _size = 0;
};

void namedGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
    if (name->IsSymbol())
        return;
    // Not copied: lazyGet reads the text before any script code it may run.
    BSONHolder* const holder = receiverHolderOf(info);
    if (!holder)
        return;
    const StringData text = holder->scope->lazyReadNameText(name.As<v8::String>());
    v8::Local<v8::Value> v = lazyGet(info.This(), holder, name, text, false);
    if (!v.IsEmpty())
        info.GetReturnValue().Set(v);
}

void indexedGet(uint32_t index, const v8::PropertyCallbackInfo<v8::Value>& info) {
    v8::Local<v8::Value> key = v8::Integer::NewFromUnsigned(info.GetIsolate(), index);
    v8::Local<v8::Value> v = lazyGet(info.This(), receiverHolderOf(info), key, std::to_string(index), true);
    if (!v.IsEmpty())
        info.GetReturnValue().Set(v);
}

bool lazySet(v8::Local<v8::Object> self, v8::Local<v8::Value> key, const std::string& keyText,
             v8::Local<v8::Value> value) {
    BSONHolder* holder = holderOf(self);
    if (!holder)
        return false;
    holder->removed.erase(keyText);
    holder->modified = true;
    madeBackingOf(self, holder)->Set(self->GetIsolate()->GetCurrentContext(), key, value).Check();
    return true;
}

void namedSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info) {
    if (name->IsSymbol())
        return;
    if (lazySet(info.This(), name, nameText(info.GetIsolate(), name), value))
        info.GetReturnValue().Set(value);
}

void indexedSet(uint32_t index, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info) {
    if (lazySet(info.This(), v8::Integer::NewFromUnsigned(info.GetIsolate(), index), std::to_string(index), value))
        info.GetReturnValue().Set(value);
}

bool lazyDelete(v8::Local<v8::Object> self, v8::Local<v8::Value> key, const std::string& keyText) {
    BSONHolder* holder = holderOf(self);
    if (!holder)
        return false;
    holder->removed.insert(keyText);
    holder->modified = true;
    v8::Local<v8::Object> backing = backingOf(self);
    if (!backing.IsEmpty())
        backing->Delete(self->GetIsolate()->GetCurrentContext(), key).FromMaybe(false);
    return true;
}

void namedDelete(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
    if (name->IsSymbol())
        return;
    if (lazyDelete(info.This(), name, nameText(info.GetIsolate(), name)))
        info.GetReturnValue().Set(true);
}

void indexedDelete(uint32_t index, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
    if (lazyDelete(info.This(), v8::Integer::NewFromUnsigned(info.GetIsolate(), index), std::to_string(index)))
        info.GetReturnValue().Set(true);
}

void lazyEnumerate(const v8::PropertyCallbackInfo<v8::Array>& info) {
    v8::Local<v8::Object> self = info.This();
    BSONHolder* holder = holderOf(self);
    if (!holder)
        return;
    v8::Local<v8::Object> backing = backingOf(self);
    v8::Isolate* isolate = info.GetIsolate();
    v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
    v8::Local<v8::Array> names = v8::Array::New(isolate);
    std::set<std::string> listed;
    uint32_t count = 0;
    for (BSONObjIterator it(holder->doc); it.hasMore();) {
        const std::string name = it.next().fieldName();
        if (holder->removed.count(name) || !listed.insert(name).second)
            continue;
        names->Set(ctx, count++, holder->scope->v8String(name)).Check();
    }
    v8::Local<v8::Array> own = backing.IsEmpty() ? v8::Array::New(isolate) : backing->GetOwnPropertyNames(ctx).ToLocalChecked();
    for (uint32_t i = 0; i < own->Length(); ++i) {
        v8::Local<v8::Value> name = own->Get(ctx, i).ToLocalChecked();
        if (listed.insert(nameText(isolate, name)).second)
            names->Set(ctx, count++, name).Check();
    }
    info.GetReturnValue().Set(names);
}

void refusedLine(const std::string& line) {
    std::cout << line << std::endl;
}

void readOnlyNamedSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                      const v8::PropertyCallbackInfo<v8::Value>& info) {
    if (name->IsSymbol())
        return;
    refusedLine("cannot write property " + nameText(info.GetIsolate(), name) + " to read-only object");
    info.GetReturnValue().Set(value);
}

void readOnlyNamedDelete(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
    if (name->IsSymbol())
        return;
    refusedLine("cannot delete property " + nameText(info.GetIsolate(), name) + " from read-only object");
    info.GetReturnValue().Set(false);
}

void readOnlyIndexedSet(uint32_t index, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info) {
    refusedLine("cannot write property " + std::to_string(index) + " to read-only array");
    info.GetReturnValue().Set(value);
}

void readOnlyIndexedDelete(uint32_t index, const v8::PropertyCallbackInfo<v8::Boolean>& info) {
    refusedLine("cannot delete property " + std::to_string(index) + " from read-only array");
    info.GetReturnValue().Set(false);
}

}  // namespace

StringData V8Scope::lazyReadNameText(v8::Local<v8::String> name) {
    if (_lastLazyReadName.IsEmpty() || _lastLazyReadName != name) {
        const Utf8Text text(_isolate, name);
        _lastLazyReadNameText.assign(text.text().rawData(), text.text().size());
        _lastLazyReadName.Reset(_isolate, name);
    }
    return StringData(_lastLazyReadNameText);
}

BSONHolderGroup& V8Scope::openHolderGroup() {
    if (_openHolderGroup)
        return *_openHolderGroup;
    auto group = std::make_unique<BSONHolderGroup>();
    group->scope = this;
    group->token.Reset(_isolate, v8::Object::New(_isolate));
    group->token.SetWeak(group.get(), holderGroupCollected, v8::WeakCallbackType::kParameter);
    group->nextGroup = _holderGroups;
    if (_holderGroups)
        _holderGroups->previousGroup = group.get();
    _holderGroups = group.get();
    _openHolderGroup = group.release();
    return *_openHolderGroup;
}

void V8Scope::closeHolderGroup() {
    if (!_openHolderGroup)
        return;
    // Told once for the group's documents, not for each one.
    _openHolderGroup->toldBytes = _openHolderGroup->bytes;
    _isolate->AdjustAmountOfExternalAllocatedMemory(static_cast<int64_t>(_openHolderGroup->toldBytes));
    _openHolderGroup->blankLazy.Reset();
    _openHolderGroup->blankReadOnly.Reset();
    _openHolderGroup = nullptr;
}

void V8Scope::freeHolderGroup(BSONHolderGroup* group) {
    if (_openHolderGroup == group)
        closeHolderGroup();
    if (group->previousGroup)
        group->previousGroup->nextGroup = group->nextGroup;
    else
        _holderGroups = group->nextGroup;
    if (group->nextGroup)
        group->nextGroup->previousGroup = group->previousGroup;
    group->token.Reset();
    _isolate->AdjustAmountOfExternalAllocatedMemory(-static_cast<int64_t>(group->toldBytes));
    delete group;
}

void V8Scope::holderGroupCollected(const v8::WeakCallbackInfo<BSONHolderGroup>& info) {
    BSONHolderGroup* group = info.GetParameter();
    group->scope->freeHolderGroup(group);
}

void V8Scope::installLazyTemplates() {
    v8::Local<v8::FunctionTemplate> lazy = v8::FunctionTemplate::New(_isolate, lazyConstructed);
    lazy->InstanceTemplate()->SetInternalFieldCount(kLazyObjectFields);
    lazy->InstanceTemplate()->SetHandler(v8::NamedPropertyHandlerConfiguration(
        namedGet, namedSet, nullptr, namedDelete, lazyEnumerate, v8::Local<v8::Value>(),
        v8::PropertyHandlerFlags::kNonMasking));
    lazy->InstanceTemplate()->SetHandler(v8::IndexedPropertyHandlerConfiguration(
        indexedGet, indexedSet, nullptr, indexedDelete, lazyEnumerate));
    lazy->PrototypeTemplate()->Set(literalString("_bson"), v8::True(_isolate), v8::DontEnum);
    _lazyBsonFT.Reset(_isolate, lazy);
    _lazyBsonInstance.Reset(_isolate, lazy->InstanceTemplate());

    v8::Local<v8::FunctionTemplate> readOnly = v8::FunctionTemplate::New(_isolate, lazyConstructed);
    readOnly->Inherit(lazy);
    readOnly->InstanceTemplate()->SetInternalFieldCount(kLazyObjectFields);
    readOnly->InstanceTemplate()->SetHandler(v8::NamedPropertyHandlerConfiguration(
        namedGet, readOnlyNamedSet, nullptr, readOnlyNamedDelete, lazyEnumerate, v8::Local<v8::Value>(),
        v8::PropertyHandlerFlags::kNonMasking));
    readOnly->InstanceTemplate()->SetHandler(v8::IndexedPropertyHandlerConfiguration(
        indexedGet, readOnlyIndexedSet, nullptr, readOnlyIndexedDelete));
    readOnly->PrototypeTemplate()->Set(literalString("_bson"), v8::True(_isolate), v8::DontEnum);
    _readOnlyBsonFT.Reset(_isolate, readOnly);
    _readOnlyBsonInstance.Reset(_isolate, readOnly->InstanceTemplate());

    _blankLazyBson.Reset(_isolate, lazy->InstanceTemplate()->NewInstance(context()).ToLocalChecked());
    _blankReadOnlyBson.Reset(_isolate, readOnly->InstanceTemplate()->NewInstance(context()).ToLocalChecked());
}

v8::Local<v8::Object> V8Scope::construct(v8::Global<v8::FunctionTemplate>& ft, int argc, v8::Local<v8::Value>* argv) {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Function> f = ft.Get(_isolate)->GetFunction(ctx).ToLocalChecked();
    v8::Local<v8::Object> made;
    if (!f->NewInstance(ctx, argc, argv).ToLocal(&made))
        return v8::Local<v8::Object>();
    return made;
}

bool V8Scope::isInstance(v8::Global<v8::FunctionTemplate>& ft, v8::Local<v8::Value> value) {
    return !ft.IsEmpty() && ft.Get(_isolate)->HasInstance(value);
}

bool V8Scope::isScriptFunction(v8::Local<v8::Value> value) {
    // The MinKey and MaxKey instances answer calls, but they are values.
    return value->IsFunction() && !isInstance(_minKeyFT, value) && !isInstance(_maxKeyFT, value);
}

v8::Local<v8::Object> V8Scope::makeLazyObject(const BSONObj& doc, bool readOnly) {
    // The instance template makes the object the constructor would, without
    // the call of the constructor; a clone of the blank instance is that
    // object, copied. Neither is made while the isolate terminates.
    // An instance of a class takes the map its template cached at the first
    // instantiation, which a script's replacement of the prototype of the
    // class's function leaves alone: the clone is the same object.
    // The token, held here, keeps the group while the object is made.
    BSONHolderGroup& group = openHolderGroup();
    const v8::Local<v8::Object> token = group.token.Get(_isolate);
    v8::Local<v8::Object> made;
    bool instantiated = false;
    if (!_cloneLazyObjects) {
        instantiated =
            (readOnly ? _readOnlyBsonInstance : _lazyBsonInstance).Get(_isolate)->NewInstance(context()).ToLocal(&made);
        if (instantiated)
            made->SetInternalField(kHolderGroupTokenField, token);
    } else if (!_isolate->IsExecutionTerminating()) {
        v8::Global<v8::Object>& groupBlank = readOnly ? group.blankReadOnly : group.blankLazy;
        if (groupBlank.IsEmpty()) {
            v8::Local<v8::Object> blank = (readOnly ? _blankReadOnlyBson : _blankLazyBson).Get(_isolate)->Clone();
            blank->SetInternalField(kHolderGroupTokenField, token);
            groupBlank.Reset(_isolate, blank);
        }
        made = groupBlank.Get(_isolate)->Clone();
        instantiated = true;
    }
    if (!instantiated)
        massertFailed(16496, std::string("V8: NULL Object template instantiated. ") +
                                 (_isolate->IsExecutionTerminating() ? "v8 execution is terminating."
                                                                     : "v8 still executing."));
    BSONHolder* const holder = group.addHolder(this, doc, readOnly);
    // The holder's address itself, not an External wrapping it: one heap
    // object less per document a script reads.
    made->SetAlignedPointerInInternalField(0, holder);
    if (group.full())
        closeHolderGroup();
    return made;
}

v8::Local<v8::Object> V8Scope::makeObjectId(const OID& oid) {
    v8::Local<v8::Value> argv[] = {v8String(oid.toString())};
    return construct(_objectIdFT, 1, argv);
}

v8::Local<v8::Value> V8Scope::functionFromCode(StringData code) {
    v8::EscapableHandleScope handles(_isolate);
    v8::Local<v8::Context> ctx = context();
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Script> script;
    const bool compiled =
        v8::Script::Compile(ctx, v8String("____TelvoToV8_newFunction_temp = " + code.toString())).ToLocal(&script);
    checkExecutionError(!compiled, tryCatch, true, true);
    v8::Local<v8::Value> result;
    const bool ran = script->Run(ctx).ToLocal(&result);
    checkExecutionError(!ran, tryCatch, true, true);
    return handles.Escape(result);
}

v8::Local<v8::Value> V8Scope::bsonElementToJs(const BSONElement& e, bool readOnly) {
    std::vector<PendingBsonContents> open;
    v8::Local<v8::Value> value = bsonElementToJsShallow(e, readOnly, open);
    if (!open.empty())
        convertPendingBsonContents(open, readOnly);
    return value;
}

v8::Local<v8::Object> V8Scope::bsonObjectToJs(const BSONObj& obj, bool readOnly) {
    std::vector<PendingBsonContents> open;
    v8::Local<v8::Object> made = bsonObjectToJsShallow(obj, readOnly, open);
    if (!open.empty())
        convertPendingBsonContents(open, readOnly);
    return made;
}

void V8Scope::convertPendingBsonContents(std::vector<PendingBsonContents>& open, bool readOnly) {
    v8::Local<v8::Context> ctx = context();
    while (!open.empty()) {
        PendingBsonContents& innermost = open.back();
        if (!innermost.elements.hasMore()) {
            open.pop_back();
            continue;
        }
        const BSONElement e = innermost.elements.next();
        const v8::Local<v8::Object> target = innermost.target;
        const bool indexed = innermost.indexed;
        const uint32_t index = innermost.nextIndex++;
        // The value's own contents, when it has any, are queued after the
        // rest of target's and so converted before them.
        v8::Local<v8::Value> value = bsonElementToJsShallow(e, readOnly, open);
        if (indexed)
            target->Set(ctx, index, value).Check();
        else
            target->Set(ctx, v8String(e.fieldNameSlice()), value).Check();
    }
}

namespace {

// The element types of one size past their names, which measuring cannot
// fail.
bool isFixedSize(BSONType type) {
    switch (type) {
        case NumberDouble:
        case NumberInt:
        case NumberLong:
        case ObjectId:
        case Bool:
        case Date:
        case Timestamp:
        case Null:
        case Undefined:
        case MinKey:
        case MaxKey:
            return true;
        default:
            return false;
    }
}

// The element types whose script values are made from the element alone,
// with nothing queued, no script code run and no failure.
bool isScalar(BSONType type) {
    switch (type) {
        case NumberDouble:
        case NumberInt:
        case String:
        case Symbol:
        case Bool:
        case Undefined:
        case Null:
            return true;
        default:
            return false;
    }
}

constexpr int kFlatArrayInlineElements = 32;

}  // namespace

bool V8Scope::holdsOnlyScalars(const BSONObj& elements) {
    for (BSONObjIterator it(elements); it.hasMore();)
        if (!isScalar(it.next().type()))
            return false;
    return true;
}

v8::Local<v8::Array> V8Scope::flatArrayToJs(const BSONObj& elements) {
    // Made whole in one call, where an element at a time is a store each
    // through the array's prototype chain; an array of scalars has nothing
    // to queue. The values are those bsonElementToJsShallow gives.
    v8::Local<v8::Value> inlineValues[kFlatArrayInlineElements];
    std::vector<v8::Local<v8::Value>> heapValues;
    v8::Local<v8::Value>* values = inlineValues;
    const int count = elements.nFields();
    if (count > kFlatArrayInlineElements) {
        heapValues.resize(static_cast<std::size_t>(count));
        values = heapValues.data();
    }
    std::vector<PendingBsonContents> none;
    int i = 0;
    for (BSONObjIterator it(elements); it.hasMore(); ++i)
        values[i] = bsonElementToJsShallow(it.next(), false, none);
    return v8::Array::New(_isolate, values, static_cast<std::size_t>(count));
}

v8::Local<v8::Array> V8Scope::tupleValuesToJs(const TupleGroup& group) {
    const std::size_t count = group.count;
    // Each value, and then its contents, is converted in the order of the
    // array's elements, where the array's own conversion queues the
    // contents of each value and converts them before the next value.
    // The values of most groups fit in the frame.
    v8::Local<v8::Value> inlineValues[kFlatArrayInlineElements];
    std::vector<v8::Local<v8::Value>> heapValues;
    v8::Local<v8::Value>* values = inlineValues;
    if (count > static_cast<std::size_t>(kFlatArrayInlineElements)) {
        heapValues.resize(count);
        values = heapValues.data();
    }
    std::vector<PendingBsonContents> open;
    for (std::size_t t = 0; t < count; ++t) {
        if (group.values) {
            values[t] = bsonElementToJsShallow(group.values[t], false, open);
        } else {
            BSONObjIterator fields(group.tuples[t]);
            fields.next();
            values[t] = bsonElementToJsShallow(fields.next(), false, open);
        }
        if (!open.empty())
            convertPendingBsonContents(open, false);
    }
    return v8::Array::New(_isolate, values, count);
}

v8::Local<v8::Value> V8Scope::bsonElementToJsShallow(const BSONElement& e, bool readOnly,
                                                     std::vector<PendingBsonContents>& open) {
    switch (e.type()) {
        case EOO:
        case Undefined:
        case Null:
            return v8::Null(_isolate);
        case NumberDouble:
            return v8Number(e.numberDouble());
        case NumberInt:
            // Every value of 32 bits is a whole one: the number v8Number
            // makes of it.
            return v8::Integer::New(_isolate, BSONElement::readLittleEndian<std::int32_t>(e.value()));
        case String:
        case Symbol:
            return valueString(StringData(e.valuestr(), e.valuestrsize() - 1));
        case Object:
            return bsonObjectToJsShallow(e.embeddedObject(), readOnly, open);
        case Array: {
            const BSONObj elements = e.embeddedObject();
            if (_flatArraysAtOnce && holdsOnlyScalars(elements))
                return flatArrayToJs(elements);
            v8::Local<v8::Array> array = v8::Array::New(_isolate);
            open.push_back(PendingBsonContents{array, BSONObjIterator(elements), true});
            return array;
        }
        case BinData: {
            int length = 0;
            const char* data = e.binData(length);
            v8::Local<v8::Value> argv[] = {v8::Number::New(_isolate, e.binDataType()),
                                           v8String(base64::encode(data, length))};
            return construct(_binDataFT, 2, argv);
        }
        case ObjectId:
            return makeObjectId(e.oid());
        case Bool:
            return v8::Boolean::New(_isolate, e.boolean());
        case Date:
            return v8::Date::New(context(), static_cast<double>(static_cast<long long>(e.date().millis)))
                .ToLocalChecked();
        case RegEx: {
            v8::TryCatch tryCatch(_isolate);
            v8::Local<v8::Value> argv[] = {v8String(e.regex()), v8String(e.regexFlags())};
            v8::Local<v8::Object> made;
            if (!_regExpConstructor.Get(_isolate)->NewInstance(context(), 2, argv).ToLocal(&made)) {
                const std::string reason = tryCatch.HasCaught() ? toUtf8(tryCatch.Exception()) : "";
                uassertFailed(16863, "Error converting " + e.toString(false) + " in field " + e.fieldName() +
                                         " to a JS RegExp object: " + reason);
            }
            return made;
        }
        case DBRef: {
            v8::Local<v8::Value> argv[] = {v8String(e.dbrefNamespace()), makeObjectId(e.dbrefId())};
            return construct(_dbPointerFT, 2, argv);
        }
        case Code:
            return functionFromCode(StringData(e.valuestr(), e.valuestrsize() - 1));
        case CodeWScope:
            if (e.codeWScopeObject().objsize() > 5)
                log() << "warning: CodeWScope doesn't transfer to db.eval";
            return functionFromCode(e.codeWScopeCode());
        case Timestamp: {
            v8::TryCatch tryCatch(_isolate);
            v8::Local<v8::Value> argv[] = {v8::Number::New(_isolate, static_cast<double>(e.timestampMillis() / 1000)),
                                           v8::Number::New(_isolate, e.timestampIncrement())};
            v8::Local<v8::Object> made = construct(_timestampFT, 2, argv);
            if (made.IsEmpty()) {
                const std::string reason = tryCatch.HasCaught() ? toUtf8(tryCatch.Exception()) : "";
                uassertFailed(17355, "Error converting " + e.toString() + " in field " + e.fieldName() +
                                         " to a JS Timestamp object: " + reason);
            }
            return made;
        }
        case NumberLong: {
            const long long value = e.numberLong();
            const double approx = static_cast<double>(value);
            if (static_cast<unsigned long long>(value) < 9007199254740992ULL &&
                static_cast<long long>(approx) == value) {
                v8::Local<v8::Value> argv[] = {v8::Number::New(_isolate, approx)};
                return construct(_numberLongFT, 1, argv);
            }
            const unsigned long long bits = static_cast<unsigned long long>(value);
            v8::Local<v8::Value> argv[] = {v8::Number::New(_isolate, approx),
                                           v8::Integer::New(_isolate, static_cast<int32_t>(bits >> 32)),
                                           v8::Integer::New(_isolate, static_cast<int32_t>(bits & 0xffffffffULL))};
            return construct(_numberLongFT, 3, argv);
        }
        case MaxKey:
            return construct(_maxKeyFT, 0, nullptr);
        case MinKey:
            return construct(_minKeyFT, 0, nullptr);
        default:
            massertFailed(16661, "can't handle type: " + std::to_string(static_cast<int>(e.type())) + " " +
                                     e.toString());
    }
}

v8::Local<v8::Object> V8Scope::bsonObjectToJsShallow(const BSONObj& obj, bool readOnly,
                                                     std::vector<PendingBsonContents>& open) {
    // A first field of a fixed size opens no DBRef: its type byte, inside
    // the document's first five, tells it without measuring the field.
    if (obj.objsize() > kEmptyBSONObjSize &&
        isFixedSize(static_cast<BSONType>(static_cast<signed char>(obj.bytes()[sizeof(int)]))))
        return makeLazyObject(obj, readOnly);
    BSONObjIterator it(obj);
    if (it.hasMore()) {
        const BSONElement first = it.next();
        if (first.type() == String && first.fieldNameSlice() == "$ref" && it.hasMore()) {
            const BSONObjIterator fromId = it;
            if (it.next().fieldNameSlice() == "$id") {
                // The "$id" given to the constructor stands in until the
                // queued conversion sets the value, and every field after it.
                v8::Local<v8::Value> argv[] = {bsonElementToJsShallow(first, readOnly, open), v8::Null(_isolate)};
                v8::Local<v8::Object> ref = construct(_dbRefFT, 2, argv);
                open.push_back(PendingBsonContents{ref, fromId, false});
                return ref;
            }
        }
    }
    return makeLazyObject(obj, readOnly);
}

void V8Scope::scriptCodeFailed(v8::TryCatch& tryCatch) {
    checkExecutionError(true, tryCatch, false, true);
    uassertFailed(16722, _error);
}

v8::Local<v8::Value> V8Scope::readProperty(v8::Local<v8::Object> obj, v8::Local<v8::Value> key) {
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Value> value;
    if (!obj->Get(context(), key).ToLocal(&value))
        scriptCodeFailed(tryCatch);
    return value;
}

bool V8Scope::hasOwnProperty(v8::Local<v8::Object> obj, v8::Local<v8::Name> key) {
    v8::TryCatch tryCatch(_isolate);
    const v8::Maybe<bool> has = obj->HasOwnProperty(context(), key);
    if (has.IsNothing())
        scriptCodeFailed(tryCatch);
    return has.FromJust();
}

BSONObj V8Scope::jsObjectToBson(v8::Local<v8::Object> obj, int depth) {
    const ObjectInConversion inConversion(_objectsInConversion);
    v8::Local<v8::Context> ctx = context();
    BSONObj source;
    if (isInstance(_lazyBsonFT, obj)) {
        if (BSONHolder* holder = holderOf(obj)) {
            if (!holder->modified)
                return holder->doc;
            source = holder->doc;
        }
    }
    BSONObjBuilder b(512);
    v8::Local<v8::String> idName = literalString("_id");
    if (depth == 0 && hasOwnProperty(obj, idName))
        jsValueToBsonElement(b, "_id", readProperty(obj, idName), 0, &source);
    v8::Local<v8::Array> names;
    {
        v8::TryCatch tryCatch(_isolate);
        if (!obj->GetOwnPropertyNames(ctx).ToLocal(&names))
            scriptCodeFailed(tryCatch);
    }
    for (uint32_t i = 0; i < names->Length(); ++i) {
        v8::Local<v8::Value> name = readProperty(names, v8::Integer::NewFromUnsigned(_isolate, i));
        const std::string nameString = toUtf8(name);
        if (depth == 0 && nameString == "_id")
            continue;
        jsValueToBsonElement(b, nameString, readProperty(obj, name), depth + 1, &source);
    }
    // The size is read from the finished bytes: a document past the largest
    // one a BSONObj accepts would fail there, under the document's own code.
    int size = 0;
    std::memcpy(&size, b.finish(), sizeof(size));
    uassert(17260,
            "Converting from JavaScript to BSON failed: Object size " + std::to_string(size) + " exceeds limit of " +
                std::to_string(kMaxConvertedObjectSize) + " bytes.",
            size <= kMaxConvertedObjectSize);
    return b.obj();
}

void V8Scope::jsValueToBsonElement(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, int depth,
                                   const BSONObj* source) {
    if (depth >= kMaxConversionDepth)
        conversionTooDeep();
    if (name.find('\0') != std::string::npos)
        uassertFailed(16985, "JavaScript property (name) contains a null char which is not allowed in BSON. " +
                                 (source ? *source : BSONObj()).jsonString(Extended));
    appendJsValue(b, name, value, depth, source);
}

V8Scope::IndexName::IndexName(std::uint32_t index) {
    do {
        _digits[--_first] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
}

void V8Scope::appendJsValue(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, int depth,
                            const BSONObj* source) {
    v8::Local<v8::Context> ctx = context();
    if (value->IsString()) {
        const Utf8Text text(_isolate, value.As<v8::String>());
        b.append(name, text.text());
    } else if (isScriptFunction(value)) {
        uassert(16716, "cannot convert native function to BSON",
                !value.As<v8::Object>()->Has(ctx, literalString("_v8_function")).FromMaybe(false));
        b.appendCode(name, toUtf8(value));
    } else if (value->IsNumber()) {
        appendJsNumber(b, name, value, source);
    } else if (value->IsArray()) {
        v8::Local<v8::Array> array = value.As<v8::Array>();
        BSONObjBuilder sub(b.subarrayStart(name));
        for (uint32_t i = 0; i < array->Length(); ++i)
            jsValueToBsonElement(sub, IndexName(i).text(),
                                 readProperty(array, v8::Integer::NewFromUnsigned(_isolate, i)), depth + 1, source);
        sub.done();
    } else if (value->IsDate()) {
        // A script's dates lie within 8.64e15 ms of the epoch; an invalid
        // date (NaN) is stored as the most negative count.
        const double millis = value.As<v8::Date>()->ValueOf();
        const long long count =
            millis == millis ? static_cast<long long>(std::trunc(millis)) : std::numeric_limits<long long>::min();
        b.appendDate(name, Date_t(static_cast<unsigned long long>(count)));
    } else if (value->IsExternal()) {
    } else if (value->IsObject()) {
        appendJsObject(b, name, value.As<v8::Object>(), depth);
    } else if (value->IsBoolean()) {
        b.append(name, value->BooleanValue(_isolate));
    } else if (value->IsUndefined()) {
        b.appendUndefined(name);
    } else if (value->IsNull()) {
        b.appendNull(name);
    } else {
        uassertFailed(16662, "unable to convert JavaScript property to telvo element " + name.toString());
    }
}

void V8Scope::appendJsNumber(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, const BSONObj* source) {
    const double d = value.As<v8::Number>()->Value();
    const bool exactInt = d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() &&
                          static_cast<double>(static_cast<int>(d)) == d;
    if (exactInt && source && source->getField(name).type() == NumberInt)
        b.append(name, static_cast<int>(d));
    else
        b.append(name, d);
}

void V8Scope::appendJsObject(BSONObjBuilder& b, StringData name, v8::Local<v8::Object> obj, int depth) {
    v8::Local<v8::Context> ctx = context();
    auto property = [&](const char* field) { return readProperty(obj, literalString(field)); };
    if (obj->IsRegExp()) {
        const std::string text = toUtf8(obj);
        if (text.empty())
            throw std::out_of_range("out of range");
        const std::string body = text.substr(1);
        const std::size_t lastSlash = body.rfind('/');
        const std::string pattern = body.substr(0, lastSlash);
        const std::string flags = lastSlash == std::string::npos ? "" : body.substr(lastSlash + 1);
        b.appendRegex(name, pattern.c_str(), flags.c_str());
    } else if (isInstance(_objectIdFT, obj)) {
        b.append(name, jsObjectIdToOid(obj));
    } else if (isInstance(_numberLongFT, obj)) {
        b.append(name, numberLongValue(obj));
    } else if (isInstance(_numberIntFT, obj)) {
        b.append(name, numberIntValue(obj));
    } else if (isInstance(_dbPointerFT, obj)) {
        v8::Local<v8::Value> id = property("id");
        verify(id->IsObject());
        b.appendDBRef(name, toUtf8(property("ns")), jsObjectIdToOid(id.As<v8::Object>()));
    } else if (isInstance(_binDataFT, obj)) {
        appendJsBinData(b, name, obj);
    } else if (isInstance(_timestampFT, obj)) {
        const auto seconds = static_cast<std::uint32_t>(property("t")->Uint32Value(ctx).FromMaybe(0));
        const auto increment = static_cast<std::uint32_t>(property("i")->Uint32Value(ctx).FromMaybe(0));
        b.appendTimestamp(name, (static_cast<unsigned long long>(seconds) << 32) | increment);
    } else if (isInstance(_minKeyFT, obj)) {
        b.appendMinKey(name);
    } else if (isInstance(_maxKeyFT, obj)) {
        b.appendMaxKey(name);
    } else {
        b.append(name, jsObjectToBson(obj, depth));
    }
}

void V8Scope::appendJsBinData(BSONObjBuilder& b, StringData name, v8::Local<v8::Object> obj) {
    v8::Local<v8::Context> ctx = context();
    verify(obj->InternalFieldCount() == 1);
    const int len = readProperty(obj, literalString("len"))->Int32Value(ctx).FromMaybe(0);
    const std::string data = base64::decode(toUtf8(obj->GetInternalField(0)));
    const int subtype = readProperty(obj, literalString("type"))->Int32Value(ctx).FromMaybe(0);
    // A script may set "len" to anything; only the decoded bytes exist.
    uassert(17997, "BinData length " + std::to_string(len) + " does not match its data length " +
                       std::to_string(data.size()),
            len >= 0 && static_cast<std::size_t>(len) <= data.size());
    b.appendBinData(name, len, static_cast<BinDataType>(subtype), data.data());
}

OID V8Scope::jsObjectIdToOid(v8::Local<v8::Object> obj) {
    verify(isInstance(_objectIdFT, obj));
    const std::string text = toUtf8(readProperty(obj, literalString("str")));
    uassert(16864, "ObjectID.str must be exactly 24 chars long", text.size() == 24);
    for (char c : text)
        uassert(16865, "ObjectID.str must only have hex characters [0-1a-fA-F]",
                std::isxdigit(static_cast<unsigned char>(c)));
    return OID(text);
}

void V8Scope::init(const BSONObj* data) {
    if (!data)
        return;
    // One entry sequence for all the fields: outside a run of calls, one a
    // field would each lock and enter the isolate ($where runs init before
    // every document it tests).
    Entry entry(this);
    const int size = data->objsize();
    const bool keepNames = size < kInitNamesKeptBelow;
    if (!keepNames || _initDocument.size() != static_cast<std::size_t>(size) ||
        std::memcmp(_initDocument.data(), data->bytes(), static_cast<std::size_t>(size)) != 0) {
        _initNames.clear();
        _initDocument.assign(keepNames ? data->bytes() : "", keepNames ? static_cast<std::size_t>(size) : 0);
    }
    std::size_t field = 0;
    for (BSONObjIterator it(*data); it.hasMore(); ++field) {
        const BSONElement e = it.next();
        v8::Local<v8::String> name;
        if (field < _initNames.size()) {
            name = _initNames[field].Get(_isolate);
        } else {
            name = globalName(e.fieldName());
            if (keepNames)
                _initNames.emplace_back(_isolate, name);
        }
        setGlobal(name, bsonElementToJs(e, false));
    }
}

void V8Scope::setElement(const char* field, const BSONElement& e) {
    Entry entry(this);
    setGlobal(field, bsonElementToJs(e, false));
}

void V8Scope::setObject(const char* field, const BSONObj& obj, bool readOnly) {
    Entry entry(this);
    setGlobal(field, bsonObjectToJs(obj, readOnly));
}

BSONObj V8Scope::getObject(const char* field) {
    Entry entry(this);
    v8::Local<v8::Value> value = getGlobal(field);
    if (value->IsNull() || value->IsUndefined())
        return BSONObj();
    uassert(10231, "not an object", value->IsObject());
    return jsObjectToBson(value.As<v8::Object>(), 0);
}

int V8Scope::type(const char* field) {
    Entry entry(this);
    return typeOf(getGlobal(field), field);
}

int V8Scope::typeOf(v8::Local<v8::Value> v, const char* field) {
    if (v->IsNull())
        return Null;
    if (v->IsUndefined())
        return Undefined;
    if (v->IsString())
        return String;
    if (isScriptFunction(v))
        return Code;
    if (v->IsArray())
        return Array;
    if (v->IsBoolean())
        return Bool;
    if (v->IsNumber())
        return NumberDouble;
    uassert(10230, "can't handle external yet", !v->IsExternal());
    if (v->IsDate())
        return Date;
    if (v->IsObject())
        return Object;
    uassertFailed(12509, std::string("unable to get type of field ") + field);
}

void V8Scope::append(BSONObjBuilder& builder, const char* fieldName, const char* scopeName) {
    // Taken before the entry, which drops it.
    const v8::Local<v8::Value> definedReturnValue = _definedReturnValue;
    Entry entry(this);
    // Each value is read as the getter of its type reads the global: a
    // number's or a text's conversion that throws in the script answers as
    // for undefined there.
    struct ValueReader {
        V8Scope& scope;
        v8::Local<v8::Value> value;
        double number() {
            const v8::TryCatch tryCatch(scope._isolate);
            return value->NumberValue(scope.context()).FromMaybe(0);
        }
        std::string text() {
            const v8::TryCatch tryCatch(scope._isolate);
            return scope.toUtf8(value);
        }
        BSONObj object() {
            return scope.jsObjectToBson(value.As<v8::Object>(), 0);
        }
        bool boolean() {
            const v8::TryCatch tryCatch(scope._isolate);
            return value->BooleanValue(scope._isolate);
        }
        int numberInt() {
            const v8::TryCatch tryCatch(scope._isolate);
            return value->Int32Value(scope.context()).FromMaybe(0);
        }
        long long numberLong() {
            const v8::TryCatch tryCatch(scope._isolate);
            return value->IntegerValue(scope.context()).FromMaybe(0);
        }
    };
    const v8::Local<v8::Value> value = !definedReturnValue.IsEmpty() && std::strcmp(scopeName, "__returnValue") == 0
                                           ? definedReturnValue
                                           : getGlobal(scopeName);
    appendOfType(builder, fieldName, typeOf(value, scopeName), ValueReader{*this, value});
}

}  // namespace telvo
