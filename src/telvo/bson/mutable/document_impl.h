// The storage behind a MutableDocument, shared by the document and its
// Element handles and by nothing else: the rep table (the first 128 reps
// inline), the objects whose bytes reps point into (entry 0 the leaf object,
// entry 1 the base document), the heap of names of elements without bytes,
// the append-only leaf buffer and the in-place damage record.
//
// Reps hold offsets, never pointers, because the leaf buffer moves when it
// grows; for the same reason a Rep& is good only until the next newRep.
// Owned by its document; one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/util/builder.h"

namespace telvo {

struct MutableDocument::Rep {
    static constexpr std::uint16_t kSerializedFlag = 1;
    static constexpr std::uint16_t kArrayFlag = 2;

    ObjIdx objIdx = kNoObjIdx;
    std::uint16_t flags = 0;
    // With bytes: the type byte's offset in its object; without: the name's
    // offset in the field-name heap.
    std::uint32_t offset = 0;
    Element::RepIdx leftSibling = Element::kNoRepIdx;
    Element::RepIdx rightSibling = Element::kNoRepIdx;
    Element::RepIdx firstChild = Element::kNoRepIdx;
    Element::RepIdx lastChild = Element::kNoRepIdx;
    Element::RepIdx parent = Element::kNoRepIdx;
    // Name length plus its NUL, -1 until known.
    std::int32_t fieldNameSize = -1;

    bool serialized() const {
        return (flags & kSerializedFlag) != 0;
    }
    bool hasBytes() const {
        return serialized() || objIdx != kNoObjIdx;
    }
    void setSerialized(bool on) {
        flags = on ? (flags | kSerializedFlag) : (flags & ~kSerializedFlag);
    }
    void setArray(bool on) {
        flags = on ? (flags | kArrayFlag) : (flags & ~kArrayFlag);
    }
};

class MutableDocument::Impl {
public:
    static constexpr Element::RepIdx kRootRepIdx = 0;
    static constexpr ObjIdx kLeafObjIdx = 0;
    static constexpr std::size_t kInlineReps = 128;
    static constexpr int kLeafBufferInitialSize = 512;

    explicit Impl(InPlaceMode mode);
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Back to the state of a fresh Impl with the given mode (no root yet).
    void reset(InPlaceMode mode);
    // The representation of a new document: one of this thread's spares,
    // in the state of a fresh Impl, when it has one; else a fresh Impl.
    static std::unique_ptr<Impl> make(InPlaceMode mode);
    // Takes a destroyed document's representation: kept, reset, as a spare
    // of this thread when it is small and the thread has room; else freed.
    static void recycle(std::unique_ptr<Impl> impl);

    Element::RepIdx newRep();
    Rep& getRep(Element::RepIdx idx) {
        return idx < kInlineReps ? _inlineReps[idx].rep : _overflowReps[idx - kInlineReps];
    }
    const Rep& getRep(Element::RepIdx idx) const {
        return idx < kInlineReps ? _inlineReps[idx].rep : _overflowReps[idx - kInlineReps];
    }
    std::uint64_t repCount() const {
        return _repCount;
    }

    ObjIdx addObject(const BSONObj& obj);
    const BSONObj& getObject(ObjIdx idx) const {
        return _objects[idx];
    }
    std::uint32_t addFieldName(StringData name);

    // The element at a rep that has bytes.
    BSONElement getSerializedElement(const Rep& rep) const;
    BSONType getType(Element::RepIdx idx) const;
    bool isLeaf(Element::RepIdx idx) const;
    bool hasValue(Element::RepIdx idx) const {
        return idx != kRootRepIdx && getRep(idx).serialized();
    }
    StringData getFieldName(Element::RepIdx idx);
    // Whether the element at idx is named name: getFieldName(idx) == name,
    // read straight from the bytes once the name's size is known.
    bool isNamed(Element::RepIdx idx, StringData name) {
        const Rep& rep = getRep(idx);
        if (idx == kRootRepIdx || !rep.hasBytes() || rep.fieldNameSize < 0)
            return getFieldName(idx) == name;
        const std::size_t size = static_cast<std::size_t>(rep.fieldNameSize - 1);
        return size == name.size() &&
            (size == 0 || std::memcmp(_objects[rep.objIdx].bytes() + rep.offset + 1, name.rawData(), size) == 0);
    }

    // Follow a link, expanding it from the bytes the first time.
    Element::RepIdx resolveLeftChild(Element::RepIdx idx);
    Element::RepIdx resolveRightChild(Element::RepIdx idx);
    Element::RepIdx resolveRightSibling(Element::RepIdx idx);
    // The links above, without a call once they are resolved.
    Element::RepIdx leftChildOf(Element::RepIdx idx) {
        const Element::RepIdx child = getRep(idx).firstChild;
        return child != Element::kUnresolvedRepIdx ? child : resolveLeftChild(idx);
    }
    Element::RepIdx rightSiblingOf(Element::RepIdx idx) {
        const Element::RepIdx sibling = getRep(idx).rightSibling;
        return sibling != Element::kUnresolvedRepIdx ? sibling : resolveRightSibling(idx);
    }

    // Clears the serialized bit from idx upward to the first ancestor whose
    // bit is already clear.
    void markChangedUpward(Element::RepIdx idx);

    // Appends one complete element through the leaf builder (append is
    // called with it) and makes its leaf rep. A failed append leaves the leaf
    // object as it was before.
    template <class Append>
    Element::RepIdx addLeafElement(std::int32_t fieldNameSize, Append&& append) {
        const int start = _leafBuf.length();
        try {
            append(*_leafBuilder);
        } catch (...) {
            rollBackLeaf(start);
            throw;
        }
        refreshLeafView(start);
        return makeLeafRep(static_cast<std::uint32_t>(start), fieldNameSize);
    }

    // Copies of values that lie in the leaf buffer, which an append may move
    // while reading them; anything else is returned as it is.
    StringData outsideLeaf(StringData text, std::string* keep) const;
    BSONObj outsideLeaf(const BSONObj& obj) const;
    BSONElement outsideLeaf(const BSONElement& elt, std::string* keep) const;
    bool inLeafBuffer(const void* p) const;

    InPlaceMode inPlaceMode() const {
        return _inPlaceMode;
    }
    void disableInPlace() {
        _inPlaceMode = kInPlaceOff;
    }
    // Records replacing the element at idx by the new element at newIdx as
    // byte copies onto the base document, when they can be: answers whether
    // they were recorded.
    bool recordDamageInPlace(Element::RepIdx idx, Element::RepIdx newIdx);
    DamageVector& damages() {
        return _damages;
    }

private:
    Element::RepIdx makeLeafRep(std::uint32_t offset, std::int32_t fieldNameSize);
    void refreshLeafView(int startOfNewElement);
    void rollBackLeaf(int start);
    void startLeafBuilder();
    // A new rep for the element at offset of object objIdx, linked under
    // parentIdx to the right of leftSibling, its own links unresolved.
    Element::RepIdx expandChildAt(Element::RepIdx parentIdx, ObjIdx objIdx, std::uint32_t offset,
                                  Element::RepIdx leftSibling);

    std::uint64_t _repCount = 0;
    // Room for the first reps, left unmade: newRep makes each one before it
    // is used, so that a document of a few elements does not pay for
    // making all of them.
    union InlineRep {
        InlineRep() {}
        Rep rep;
    };
    static_assert(std::is_trivially_destructible_v<Rep>);
    InlineRep _inlineReps[kInlineReps];
    std::vector<Rep> _overflowReps;
    std::vector<BSONObj> _objects;
    std::vector<char> _fieldNames;
    BufBuilder _leafBuf;
    // Started at offset 0 of _leafBuf; an optional so that reset can start it
    // again over the same buffer.
    std::optional<BSONObjBuilder> _leafBuilder;
    DamageVector _damages;
    InPlaceMode _inPlaceMode;
};

}  // namespace telvo
