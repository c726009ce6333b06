/*
 * Implements an editable tree over BSON bytes. Nodes are numbered Reps that refer to parent,
 * siblings and children by index; those below the root of a given document are created only when
 * the resolve methods reach them. The makers append new values to one growing leaf buffer, or make
 * empty containers without bytes, and return Elements not yet linked to a parent. A change clears
 * the serialized flag up the tree. With in-place mode on, replacements of equal size can also be
 * recorded as damages, which takeDamages hands over with the leaf buffer as their source.
 */
#include "telvo/bson/mutable/document.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "telvo/bson/mutable/document_impl.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/bson/safe_num.h"

namespace telvo {

namespace {

using RepIdx = Element::RepIdx;

constexpr int kCopyBuilderSize = 512;

// Counts the terminating NUL, as Rep::fieldNameSize does: "ab" gives 3.
std::int32_t nameSize(StringData name) {
    return static_cast<std::int32_t>(name.size() + 1);
}

bool isContainerType(BSONType type) {
    return type == Object || type == telvo::Array;
}

// Element positions are stored as 32-bit offsets whose signed range is what
// BSON sizes can reach; anything else means the bytes are not what the rep
// claims.
void checkElementOffset(std::ptrdiff_t offset) {
    // An object starts with its four-byte size, so its first element is at offset 4 and none is at
    // 0.
    verify(offset > 0);
    verify(offset <= std::numeric_limits<int32_t>::max());
}

}  // namespace

// ----- Impl -----

MutableDocument::Impl::Impl(InPlaceMode mode) : _leafBuf(kLeafBufferInitialSize), _inPlaceMode(mode) {
    _objects.reserve(2);
    _fieldNames.reserve(8);
    startLeafBuilder();
}

MutableDocument::Impl::~Impl() {
    // The leaf builder is a sub-builder of _leafBuf and would otherwise
    // finish into it on destruction.
    _leafBuilder->discard();
}

// Must run while _objects is empty: the leaf view has to take the first slot, because leaf Reps
// find their bytes through kLeafObjIdx.
void MutableDocument::Impl::startLeafBuilder() {
    _leafBuilder.emplace(_leafBuf);
    _objects.push_back(_leafBuilder->snapshotView());
}

// Brings the Impl back to its initial state while the cleared vectors keep their storage. Inline
// Reps need no cleaning, since newRep constructs the slot again. The old builder is discarded
// before the buffer is reset, so that its destruction does not write an ending into it.
void MutableDocument::Impl::reset(InPlaceMode mode) {
    _repCount = 0;
    _overflowReps.clear();
    _objects.clear();
    _fieldNames.clear();
    _leafBuilder->discard();
    _leafBuilder.reset();
    _leafBuf.reset();
    _damages.clear();
    _inPlaceMode = mode;
    startLeafBuilder();
}

// Hands out indexes in sequence, inline slots first. Growing the overflow vector moves its Reps,
// so a reference held across this call may dangle; keep the index and call getRep again.
RepIdx MutableDocument::Impl::newRep() {
    const std::uint64_t id = _repCount;
    if (id >= kInlineReps) {
        verify(id <= Element::kMaxRepIdx);
        _overflowReps.emplace_back();
    } else {
        new (&_inlineReps[id].rep) Rep();
    }
    ++_repCount;
    return static_cast<RepIdx>(id);
}

MutableDocument::ObjIdx MutableDocument::Impl::addObject(const BSONObj& obj) {
    const std::size_t objIdx = _objects.size();
    verify(objIdx <= kMaxObjIdx);
    _objects.push_back(obj);
    return static_cast<ObjIdx>(objIdx);
}

// Names of elements without bytes lie end to end, each closed by a NUL, and are known by offset
// because growth moves the heap. After makeRoot's empty name at 0, "ab" goes to offset 1 and the
// next name to 4.
std::uint32_t MutableDocument::Impl::addFieldName(StringData name) {
    // A name read from the heap itself (the name of another element without
    // bytes) would be invalidated by the heap's own growth.
    std::string keep;
    if (!_fieldNames.empty() && name.size() > 0 && name.rawData() >= _fieldNames.data() &&
        name.rawData() < _fieldNames.data() + _fieldNames.size()) {
        keep = name.toString();
        name = StringData(keep);
    }
    const std::size_t offset = _fieldNames.size();
    _fieldNames.insert(_fieldNames.end(), name.rawData(), name.rawData() + name.size());
    _fieldNames.push_back('\0');
    return static_cast<std::uint32_t>(offset);
}

// Valid only for a Rep with bytes; otherwise offset refers to the name heap.
BSONElement MutableDocument::Impl::getSerializedElement(const Rep& rep) const {
    return BSONElement(_objects[rep.objIdx].bytes() + rep.offset, rep.fieldNameSize,
                       BSONElement::FieldNameSizeTag());
}

// Asks hasBytes() and not serialized(): a container whose children changed still has its old
// bytes, and their type byte still holds. A Rep without bytes is an object or an array, so one
// flag decides.
BSONType MutableDocument::Impl::getType(RepIdx idx) const {
    if (idx == kRootRepIdx)
        return Object;
    const Rep& rep = getRep(idx);
    // The signed cast matters for MinKey, whose type byte 0xFF must read as -1 and not 255.
    if (rep.hasBytes())
        return static_cast<BSONType>(static_cast<signed char>(_objects[rep.objIdx].bytes()[rep.offset]));
    return (rep.flags & Rep::kArrayFlag) ? telvo::Array : Object;
}

bool MutableDocument::Impl::isLeaf(RepIdx idx) const {
    return idx != kRootRepIdx && !isContainerType(getType(idx));
}

// A negative name size means not yet known; it is measured here once and kept. The returned view
// can dangle when a maker grows the leaf buffer or the name heap.
StringData MutableDocument::Impl::getFieldName(RepIdx idx) {
    if (idx == kRootRepIdx)
        return StringData("", 0);
    Rep& rep = getRep(idx);
    if (rep.hasBytes()) {
        const char* name = _objects[rep.objIdx].bytes() + rep.offset + 1;
        if (rep.fieldNameSize < 0)
            rep.fieldNameSize = static_cast<std::int32_t>(std::strlen(name) + 1);
        return StringData(name, rep.fieldNameSize - 1);
    }
    return StringData(_fieldNames.data() + rep.offset);
}

// Makes the Rep for an element found in existing bytes and sets only that Rep's own links; the
// caller must link to it from the parent or left sibling. Whatever lies to the right or below
// stays unresolved until asked for.
RepIdx MutableDocument::Impl::expandChildAt(RepIdx parentIdx, ObjIdx objIdx, std::uint32_t offset,
                                            RepIdx leftSibling) {
    const RepIdx idx = newRep();
    Rep& rep = getRep(idx);
    rep.objIdx = objIdx;
    rep.setSerialized(true);
    rep.offset = offset;
    rep.parent = parentIdx;
    rep.leftSibling = leftSibling;
    rep.rightSibling = Element::kUnresolvedRepIdx;
    const char* bytes = _objects[objIdx].bytes() + offset;
    if (isContainerType(static_cast<BSONType>(static_cast<signed char>(*bytes)))) {
        rep.firstChild = Element::kUnresolvedRepIdx;
        rep.lastChild = Element::kUnresolvedRepIdx;
    }
    rep.fieldNameSize = static_cast<std::int32_t>(std::strlen(bytes + 1) + 1);
    return idx;
}

RepIdx MutableDocument::Impl::resolveLeftChild(RepIdx idx) {
    const Rep& rep = getRep(idx);
    if (rep.firstChild != Element::kUnresolvedRepIdx)
        return rep.firstChild;

    const ObjIdx objIdx = rep.objIdx;
    const char* base = _objects[objIdx].bytes();
    // The root's bytes are the object itself, with no type byte or name before it, and its offset
    // field belongs to the name heap, so it cannot go through getSerializedElement.
    const char* children =
        idx == kRootRepIdx ? base : getSerializedElement(rep).value();
    // A zero right after the four-byte size is the end marker, as in the five bytes of {}; both
    // child links are then settled at once.
    if (children[4] == EOO) {
        Rep& parent = getRep(idx);
        parent.firstChild = Element::kNoRepIdx;
        parent.lastChild = Element::kNoRepIdx;
        return Element::kNoRepIdx;
    }
    const std::ptrdiff_t offset = children + 4 - base;
    checkElementOffset(offset);
    const RepIdx child =
        expandChildAt(idx, objIdx, static_cast<std::uint32_t>(offset), Element::kNoRepIdx);
    // Fetched again, since expandChildAt may have moved the Reps and left rep dangling. objIdx was
    // copied out earlier for the same reason.
    getRep(idx).firstChild = child;
    return child;
}

// The next element starts where this one ends. In {a: 1, b: 2} with 32-bit ints, a is at offset 4
// and has 7 bytes, so b is at 11; the byte after b, at 18, is the end marker.
RepIdx MutableDocument::Impl::resolveRightSibling(RepIdx idx) {
    const Rep& rep = getRep(idx);
    if (rep.rightSibling != Element::kUnresolvedRepIdx)
        return rep.rightSibling;

    const BSONElement elt = getSerializedElement(rep);
    const ObjIdx objIdx = rep.objIdx;
    const RepIdx parentIdx = rep.parent;
    const char* base = _objects[objIdx].bytes();
    const char* next = elt.rawdata() + elt.size();
    if (*next == EOO) {
        getRep(idx).rightSibling = Element::kNoRepIdx;
        if (parentIdx != Element::kNoRepIdx)
            getRep(parentIdx).lastChild = idx;
        return Element::kNoRepIdx;
    }
    const std::ptrdiff_t offset = next - base;
    checkElementOffset(offset);
    const RepIdx sibling = expandChildAt(parentIdx, objIdx, static_cast<std::uint32_t>(offset), idx);
    getRep(idx).rightSibling = sibling;
    return sibling;
}

// BSON does not say where its last element begins, so the first call walks the siblings and
// creates Reps for the direct children on the way. The result is kept for later calls.
RepIdx MutableDocument::Impl::resolveRightChild(RepIdx idx) {
    if (getRep(idx).lastChild != Element::kUnresolvedRepIdx)
        return getRep(idx).lastChild;
    RepIdx current = resolveLeftChild(idx);
    if (current == Element::kNoRepIdx)
        return Element::kNoRepIdx;
    for (RepIdx next = resolveRightSibling(current); next != Element::kNoRepIdx;
         next = resolveRightSibling(current))
        current = next;
    getRep(idx).lastChild = current;
    return current;
}

// Clears the flag on idx and its ancestors, whose bytes contain the changed part. Stopping at the
// first cleared Rep relies on a rule: no ancestor of a cleared Rep is serialized. Code that links
// a Rep under a parent must keep that true.
void MutableDocument::Impl::markChangedUpward(RepIdx idx) {
    while (idx != Element::kNoRepIdx && getRep(idx).serialized()) {
        Rep& rep = getRep(idx);
        rep.setSerialized(false);
        idx = rep.parent;
    }
}

RepIdx MutableDocument::Impl::makeLeafRep(std::uint32_t offset, std::int32_t fieldNameSize) {
    const RepIdx idx = newRep();
    Rep& rep = getRep(idx);
    rep.objIdx = kLeafObjIdx;
    rep.setSerialized(true);
    rep.offset = offset;
    rep.fieldNameSize = fieldNameSize;
    // getType reads through _objects, so the leaf view must already have been refreshed after the
    // append; an older view may point to a buffer that has moved.
    if (isContainerType(getType(idx))) {
        rep.firstChild = Element::kUnresolvedRepIdx;
        rep.lastChild = Element::kUnresolvedRepIdx;
    }
    return idx;
}

// An append may move the buffer. Leaf Reps hold offsets and stay right, but the view holds a
// pointer and must be taken again. startOfNewElement is the length to cut back to if the result is
// too large.
void MutableDocument::Impl::refreshLeafView(int startOfNewElement) {
    // The size is tested here rather than by the view itself: a view that
    // failed would leave the builder finished, and the next append would land
    // behind the end marker.
    const long long sizeWithEnd = static_cast<long long>(_leafBuf.length()) + 1;
    if (sizeWithEnd > BSONObjMaxInternalSize) {
        rollBackLeaf(startOfNewElement);
        std::string header(5, '\0');
        const std::int32_t size = static_cast<std::int32_t>(sizeWithEnd);
        std::memcpy(header.data(), &size, sizeof(size));
        BSONObj::failInvalidSize(header.data());
    }
    _objects[kLeafObjIdx] = _leafBuilder->snapshotView();
}

void MutableDocument::Impl::rollBackLeaf(int start) {
    // A failed growth frees the whole buffer; nothing is left to view then.
    if (_leafBuf.buf() == nullptr)
        return;
    _leafBuf.setLength(start);
    _objects[kLeafObjIdx] = _leafBuilder->snapshotView();
}

// Tests against the capacity, so the whole allocation counts and not just the filled part. The
// outsideLeaf overloads use this to find input that an append could move while reading it.
bool MutableDocument::Impl::inLeafBuffer(const void* p) const {
    const char* c = static_cast<const char*>(p);
    const char* begin = _leafBuf.buf();
    return begin != nullptr && c >= begin && c < begin + _leafBuf.capacity();
}

// When a copy is made, keep owns it and must outlive the returned view.
StringData MutableDocument::Impl::outsideLeaf(StringData text, std::string* keep) const {
    if (text.size() == 0 || !inLeafBuffer(text.rawData()))
        return text;
    *keep = text.toString();
    return StringData(*keep);
}

BSONObj MutableDocument::Impl::outsideLeaf(const BSONObj& obj) const {
    return inLeafBuffer(obj.bytes()) ? obj.copy() : obj;
}

BSONElement MutableDocument::Impl::outsideLeaf(const BSONElement& elt, std::string* keep) const {
    if (!inLeafBuffer(elt.rawdata()))
        return elt;
    keep->assign(elt.rawdata(), elt.size());
    return BSONElement(keep->data());
}

// Tries to express the replacement of idx by newIdx as byte copies from the leaf buffer into the
// base document. On false nothing was recorded, as the checks come before the first push. No
// damage covers the field name, so both elements must have the same one.
bool MutableDocument::Impl::recordDamageInPlace(RepIdx idx, RepIdx newIdx) {
    if (_inPlaceMode != kInPlaceOn || idx == kRootRepIdx)
        return false;
    const Rep& oldRep = getRep(idx);
    // The target must still be bytes of the base document: a changed container no longer matches
    // them, and a leaf's offset refers to another buffer.
    if (!oldRep.serialized() || oldRep.objIdx == kLeafObjIdx)
        return false;
    switch (getType(newIdx)) {
        case NumberDouble:
        case String:
        case BinData:
        case ObjectId:
        case Bool:
        case Date:
        case NumberInt:
        case Timestamp:
        case NumberLong:
            break;
        default:
            return false;
    }
    const Rep& newRep = getRep(newIdx);
    const BSONElement oldElt = getSerializedElement(oldRep);
    const BSONElement newElt = getSerializedElement(newRep);
    const int size = oldElt.size();
    // What follows in the base document must not shift. Under the same name a double can replace a
    // long, both having 8 value bytes, but not an int with 4.
    if (size != newElt.size())
        return false;
    checkElementOffset(oldRep.offset);
    checkElementOffset(newRep.offset);
    // The name lies between type byte and value, so a changed type needs a damage of its own.
    if (oldElt.type() != newElt.type())
        _damages.push_back({newRep.offset, oldRep.offset, 1});
    // fieldNameBytes() includes the NUL, and the 1 is the type byte. For an int named a at offset
    // 4, size is 7 and valueStart is 3, so 4 bytes go to offset 7.
    const std::uint32_t valueStart = static_cast<std::uint32_t>(oldElt.fieldNameBytes()) + 1;
    _damages.push_back({newRep.offset + valueStart, oldRep.offset + valueStart,
                        static_cast<std::uint64_t>(size) - valueStart});
    return true;
}

// ----- spare representations -----

namespace {

// The representations of the last documents a thread destroyed, kept for
// the next documents it builds: code that builds and drops a few documents
// per request allocates none of their storage each time. A spare is reset
// when it is kept, so it holds no document's bytes, and only small ones are
// kept, so a thread holds at most a few tens of kilobytes.
constexpr std::size_t kSparesPerThread = 2;
constexpr int kSpareLeafBufferLimit = 16 * 1024;
constexpr std::size_t kSpareOverflowRepLimit = 512;
constexpr std::size_t kSpareFieldNameLimit = 4 * 1024;
constexpr std::size_t kSpareObjectLimit = 16;
constexpr std::size_t kSpareDamageLimit = 256;

struct SpareImpls {
    SpareImpls() = default;
    SpareImpls(const SpareImpls&) = delete;
    SpareImpls& operator=(const SpareImpls&) = delete;
    ~SpareImpls();

    // Used as a stack: the first count slots are filled and the others are null.
    std::unique_ptr<MutableDocument::Impl> impls[kSparesPerThread];
    std::size_t count = 0;
};

// Set once the thread's spares are gone: documents destroyed later in the
// thread's exit free their representations.
thread_local bool sparesClosed = false;

SpareImpls::~SpareImpls() {
    sparesClosed = true;
}

// The flag is a plain bool, still readable after spares has been destroyed, when spares itself
// must not be touched. Each thread has its own set, so no lock is needed.
SpareImpls* threadSpares() {
    if (sparesClosed)
        return nullptr;
    thread_local SpareImpls spares;
    return &spares;
}

}  // namespace

std::unique_ptr<MutableDocument::Impl> MutableDocument::Impl::make(InPlaceMode mode) {
    SpareImpls* const spares = threadSpares();
    if (!spares || spares->count == 0)
        return std::make_unique<Impl>(mode);
    std::unique_ptr<Impl> impl = std::move(spares->impls[--spares->count]);
    // A spare was reset with in-place mode off; the mode is the only state
    // a reset leaves that depends on its argument.
    impl->_inPlaceMode = mode;
    return impl;
}

// Owns impl, so an early return frees it.
void MutableDocument::Impl::recycle(std::unique_ptr<Impl> impl) {
    SpareImpls* const spares = threadSpares();
    if (!spares || spares->count == kSparesPerThread)
        return;
    // Capacity counts rather than size, since a cleared vector keeps its storage and a spare would
    // go on holding it.
    const bool small = impl->_leafBuf.capacity() <= kSpareLeafBufferLimit &&
        impl->_overflowReps.capacity() <= kSpareOverflowRepLimit &&
        impl->_fieldNames.capacity() <= kSpareFieldNameLimit && impl->_objects.capacity() <= kSpareObjectLimit &&
        impl->_damages.capacity() <= kSpareDamageLimit;
    if (!small)
        return;
    impl->reset(kInPlaceOff);
    spares->impls[spares->count++] = std::move(impl);
}

// ----- MutableDocument -----

MutableDocument::MutableDocument() : _impl(Impl::make(kInPlaceOff)), _root(this, Impl::kRootRepIdx) {
    makeRoot(nullptr);
}

MutableDocument::MutableDocument(const BSONObj& doc, InPlaceMode inPlaceMode)
    : _impl(Impl::make(inPlaceMode)), _root(this, Impl::kRootRepIdx) {
    makeRoot(&doc);
}

MutableDocument::~MutableDocument() {
    Impl::recycle(std::move(_impl));
}

// Needs an Impl that has given out no Rep yet, new or just reset, because the root must receive
// kRootRepIdx.
void MutableDocument::makeRoot(const BSONObj* doc) {
    Impl& impl = getImpl();
    const RepIdx idx = impl.newRep();
    verify(idx == Impl::kRootRepIdx);
    const std::uint32_t nameOffset = impl.addFieldName(StringData("", 0));
    Rep& rep = impl.getRep(idx);
    rep.offset = nameOffset;
    if (doc) {
        const ObjIdx objIdx = impl.addObject(*doc);
        Rep& root = impl.getRep(idx);
        root.objIdx = objIdx;
        root.setSerialized(true);
        // An empty document is settled here as having no children; otherwise the links stay open
        // until first use.
        const bool hasChildren = doc->objsize() > kEmptyBSONObjSize;
        root.firstChild = hasChildren ? Element::kUnresolvedRepIdx : Element::kNoRepIdx;
        root.lastChild = root.firstChild;
    }
}

// Elements handed out earlier, other than the root, refer to Reps that are gone or will be given
// out again, so they must not be used after a reset.
void MutableDocument::reset() {
    getImpl().reset(kInPlaceOff);
    makeRoot(nullptr);
}

void MutableDocument::reset(const BSONObj& doc, InPlaceMode inPlaceMode) {
    // doc may be a view of this document's own storage; hold it past the reset.
    const BSONObj base = getImpl().inLeafBuffer(doc.bytes()) ? doc.copy() : doc;
    getImpl().reset(inPlaceMode);
    makeRoot(&base);
}

BSONObj MutableDocument::getObject() const {
    BSONObjBuilder builder;
    _root.writeTo(&builder);
    return builder.obj();
}

MutableDocument::InPlaceMode MutableDocument::inPlaceMode() const {
    return getImpl().inPlaceMode();
}

void MutableDocument::disableInPlace() {
    getImpl().disableInPlace();
}

// Returns true whenever in-place mode is on, even with no damages recorded; false empties the
// outputs. *source points into the leaf buffer, so the damages must be applied before another
// element is made.
bool MutableDocument::takeDamages(DamageVector* damages, const char** source, std::size_t* size) {
    Impl& impl = getImpl();
    if (!isInPlaceOn()) {
        damages->clear();
        *source = nullptr;
        if (size)
            *size = 0;
        return false;
    }
    const BSONObj& leaf = impl.getObject(Impl::kLeafObjIdx);
    *source = leaf.bytes();
    if (size)
        *size = static_cast<std::size_t>(leaf.objsize());
    // Swapping avoids a copy; what the caller's vector held before lands here and is cleared next.
    damages->swap(impl.damages());
    impl.damages().clear();
    return true;
}

// ----- makers -----

template <class Append>
Element MutableDocument::makeLeafElement(StringData name, Append&& append) {
    // Must live until the append is done, because stableName may point into it.
    std::string keepName;
    const StringData stableName = getImpl().outsideLeaf(name, &keepName);
    return Element(this, getImpl().addLeafElement(nameSize(stableName), [&](BSONObjBuilder& b) {
        append(b, stableName);
    }));
}

Element MutableDocument::makeElementDouble(StringData name, double value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, value);
    });
}

// value may be text from this same document, so it is copied out of the leaf buffer before the
// append can move that buffer. Other makers treat their text and object inputs the same way.
Element MutableDocument::makeElementString(StringData name, StringData value) {
    std::string keepValue;
    value = getImpl().outsideLeaf(value, &keepValue);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, value);
    });
}

// Without a value the object has no bytes: its Rep keeps the name's heap offset and, with the
// array flag unset, reads as Object.
Element MutableDocument::makeElementObject(StringData name) {
    Impl& impl = getImpl();
    const std::uint32_t nameOffset = impl.addFieldName(name);
    const RepIdx idx = impl.newRep();
    impl.getRep(idx).offset = nameOffset;
    return Element(this, idx);
}

// The bytes are copied in as one element; its children get Reps only when navigation reaches them.
Element MutableDocument::makeElementObject(StringData name, const BSONObj& value) {
    const BSONObj stable = getImpl().outsideLeaf(value);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, stable);
    });
}

Element MutableDocument::makeElementArray(StringData name) {
    Element e = makeElementObject(name);
    getImpl().getRep(e.getIdx()).setArray(true);
    return e;
}

Element MutableDocument::makeElementArray(StringData name, const BSONObj& value) {
    const BSONObj stable = getImpl().outsideLeaf(value);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendArray(fieldName, stable);
    });
}

Element MutableDocument::makeElementBinary(StringData name, std::uint32_t len, BinDataType subtype,
                                           const void* data) {
    std::string keepData;
    // StringData serves only as pointer and length for the range test; the data may contain zeros.
    const StringData bytes = getImpl().outsideLeaf(StringData(static_cast<const char*>(data), len), &keepData);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendBinData(fieldName, static_cast<int>(len), subtype, bytes.rawData());
    });
}

Element MutableDocument::makeElementUndefined(StringData name) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendUndefined(fieldName);
    });
}

Element MutableDocument::makeElementOID(StringData name, const OID& value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, value);
    });
}

Element MutableDocument::makeElementNewOID(StringData name) {
    OID id;
    id.init();
    return makeElementOID(name, id);
}

Element MutableDocument::makeElementBool(StringData name, bool value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, value);
    });
}

Element MutableDocument::makeElementDate(StringData name, Date_t value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendDate(fieldName, value);
    });
}

Element MutableDocument::makeElementNull(StringData name) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendNull(fieldName);
    });
}

Element MutableDocument::makeElementRegex(StringData name, StringData regex, StringData flags) {
    std::string keepRegex, keepFlags;
    regex = getImpl().outsideLeaf(regex, &keepRegex);
    flags = getImpl().outsideLeaf(flags, &keepFlags);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendRegex(fieldName, regex, flags);
    });
}

Element MutableDocument::makeElementDBRef(StringData name, StringData ns, const OID& oid) {
    std::string keepNs;
    ns = getImpl().outsideLeaf(ns, &keepNs);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendDBRef(fieldName, ns, oid);
    });
}

Element MutableDocument::makeElementCode(StringData name, StringData code) {
    std::string keepCode;
    code = getImpl().outsideLeaf(code, &keepCode);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendCode(fieldName, code);
    });
}

Element MutableDocument::makeElementSymbol(StringData name, StringData symbol) {
    std::string keepSymbol;
    symbol = getImpl().outsideLeaf(symbol, &keepSymbol);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendSymbolString(fieldName, symbol);
    });
}

Element MutableDocument::makeElementCodeWithScope(StringData name, StringData code, const BSONObj& scope) {
    std::string keepCode;
    code = getImpl().outsideLeaf(code, &keepCode);
    const BSONObj stableScope = getImpl().outsideLeaf(scope);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendCodeWScope(fieldName, code, stableScope);
    });
}

Element MutableDocument::makeElementInt(StringData name, std::int32_t value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.append(fieldName, static_cast<int>(value));
    });
}

Element MutableDocument::makeElementTimestamp(StringData name, const OpTime& value) {
    // Read before the append, so value is not touched while the leaf buffer may be moving.
    const unsigned long long stamp = value.asULL();
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendTimestamp(fieldName, stamp);
    });
}

Element MutableDocument::makeElementLong(StringData name, std::int64_t value) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        // The cast selects the long long overload of append; std::int64_t is plain long on some
        // platforms.
        b.append(fieldName, static_cast<long long>(value));
    });
}

Element MutableDocument::makeElementMinKey(StringData name) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendMinKey(fieldName);
    });
}

Element MutableDocument::makeElementMaxKey(StringData name) {
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendMaxKey(fieldName);
    });
}

// Keeps the number's own type. Any other type yields an Element with kNoRepIdx, so the result must
// be tested before use.
Element MutableDocument::makeElementSafeNum(StringData name, const SafeNum& value) {
    switch (value.type()) {
        case NumberDouble:
            return makeElementDouble(name, value.asDouble());
        case NumberInt:
            return makeElementInt(name, value.asInt());
        case NumberLong:
            return makeElementLong(name, value.asLongLong());
        default:
            return Element(this, Element::kNoRepIdx);
    }
}

Element MutableDocument::makeElement(const BSONElement& elt) {
    if (elt.eoo())
        return Element(this, Element::kNoRepIdx);
    if (elt.type() == Object)
        return makeElementObject(elt.fieldNameSlice(), elt.embeddedObject());
    if (elt.type() == telvo::Array)
        return makeElementArray(elt.fieldNameSlice(), elt.embeddedObject());
    std::string keep;
    const BSONElement stable = getImpl().outsideLeaf(elt, &keep);
    return Element(this, getImpl().addLeafElement(stable.fieldNameBytes(), [&](BSONObjBuilder& b) {
        b.append(stable);
    }));
}

// Takes type and value from elt but the name from the argument, so the stored name size is that of
// name.
Element MutableDocument::makeElementWithNewFieldName(StringData name, const BSONElement& elt) {
    if (elt.eoo())
        return Element(this, Element::kNoRepIdx);
    if (elt.type() == Object)
        return makeElementObject(name, elt.embeddedObject());
    if (elt.type() == telvo::Array)
        return makeElementArray(name, elt.embeddedObject());
    std::string keep;
    const BSONElement stable = getImpl().outsideLeaf(elt, &keep);
    return makeLeafElement(name, [&](BSONObjBuilder& b, StringData fieldName) {
        b.appendAs(stable, fieldName);
    });
}

Element MutableDocument::makeElement(Element elt) {
    return copyElement(elt, nullptr);
}

Element MutableDocument::makeElementWithNewFieldName(StringData name, Element elt) {
    std::string keepName;
    const StringData stableName = getImpl().outsideLeaf(name, &keepName);
    return copyElement(elt, &stableName);
}

// Writes elt out as one serialized element of this document and leaves elt where it was. A null
// newName keeps the name.
Element MutableDocument::copyElement(Element elt, const StringData* newName) {
    verify(elt.ok());
    if (&elt.getDocument() == this) {
        // elt's bytes may lie in our own leaf buffer, which the append could
        // move while reading them: copy through a builder of its own.
        BSONObjBuilder builder(kCopyBuilderSize);
        elt.writeElement(&builder, newName);
        // copy is a view into builder, which must live until makeElement has copied the bytes.
        const BSONObj copy = builder.done();
        return makeElement(copy.firstElement());
    }
    // Another document has its own leaf buffer, so elt can be written straight into ours. The -1
    // leaves the name size for getFieldName to measure.
    return Element(this,
                   getImpl().addLeafElement(-1, [&](BSONObjBuilder& b) { elt.writeElement(&b, newName); }));
}

}  // namespace telvo
