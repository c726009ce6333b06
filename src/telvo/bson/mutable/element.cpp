/*
 * Navigates, edits, compares and writes out a document held as a tree of reps linked by index,
 * parts of which may still lie unexpanded in serialized bytes. An Element pairs a document with a
 * rep index, so a change made through one handle shows through others with the same index.
 * Structural edits check their arguments, give up in-place updating, relink the reps and mark the
 * ancestors changed, after expanding the right side where its links are needed. New values are
 * made as separate reps and then copied over the old one. Comparison and writing use an element's
 * bytes whole where it has them and otherwise walk its children on explicit stacks.
 */
#include "telvo/bson/mutable/element.h"

#include <cstddef>
#include <list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/mutable/document_impl.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/bson/safe_num.h"

namespace telvo {

namespace {

using Impl = MutableDocument::Impl;
using Rep = MutableDocument::Rep;
using RepIdx = Element::RepIdx;

// Initial buffer size handed to the builder that toString() uses for containers without bytes.
constexpr int kScratchBuilderSize = 512;

// A stack whose first kInline entries live inside the stack object and whose
// deeper ones go to a list, so that writing out a shallow document allocates
// nothing for the walk. Entries never move: a reference to one stays valid
// until it is popped. The stack destroys what is left innermost first.
template <typename T, std::size_t kInline>
class WalkStack {
public:
    WalkStack() = default;
    // Copying is ruled out because the inline entries live in raw byte slots: a member-wise copy
    // would duplicate their bytes without running any constructor, and both stacks would then
    // destroy them.
    WalkStack(const WalkStack&) = delete;
    WalkStack& operator=(const WalkStack&) = delete;
    ~WalkStack() {
        while (!empty())
            pop_back();
    }

    bool empty() const {
        return _size == 0;
    }
    // Needs a non-empty stack. The count alone tells where the top lives: with kInline 4, a size
    // of 4 means slot 3 and a size of 5 means the first entry of the list.
    T& back() {
        return _size > kInline ? _overflow.back() : *slot(_size - 1);
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // The test is made on the size before the push, so with kInline 4 the fifth entry, pushed
        // at size 4, is the first to go to the list.
        if (_size >= kInline) {
            T& entry = _overflow.emplace_back(std::forward<Args>(args)...);
            ++_size;
            return entry;
        }
        // The count goes up only after construction, here and in the list case, so a constructor
        // that throws leaves the stack as it was and the destructor does not touch a half-made
        // entry.
        T* const entry = ::new (static_cast<void*>(_inline[_size].bytes)) T(std::forward<Args>(args)...);
        ++_size;
        return *entry;
    }
    // Needs a non-empty stack. The place of the top entry is worked out from the old size, so the
    // count must drop last.
    void pop_back() {
        if (_size > kInline)
            _overflow.pop_back();
        else
            std::destroy_at(slot(_size - 1));
        --_size;
    }

private:
    // Raw storage aligned for a T. Declaring an array of slots constructs no T, so T needs no
    // default constructor.
    struct alignas(T) Slot {
        unsigned char bytes[sizeof(T)];
    };

    T* slot(std::size_t index) {
        // The T was created by placement new inside a byte array, so the pointer to those bytes
        // has to be laundered before it may be used as a pointer to T.
        return std::launder(reinterpret_cast<T*>(_inline[index].bytes));
    }

    Slot _inline[kInline];
    // Counts inline and list entries together. The list is non-empty exactly when this exceeds
    // kInline.
    std::size_t _size = 0;
    std::list<T> _overflow;
};

// One container being written out: the child to write next (kNoRepIdx
// when none is left) and the builder its children go to, a document builder
// (children under their own names) or an array builder (children under
// their positions). owned says that the builder is the innermost one the
// walk opened itself.
struct WriteLevel {
    RepIdx child;
    BSONObjBuilder* object;
    BSONArrayBuilder* array;
    // False for a builder that came from the caller, which is then left open for the caller to
    // finish.
    bool owned;
};

// Writes out the children of every level, innermost first, finishing each
// builder the walk opened once its container is complete. A serialized
// subtree is copied whole; only changed paths are rebuilt. The open
// containers are kept on stacks of their own rather than the call stack, so
// that a change deep down a deeply nested document can be written out.
using LevelStack = WalkStack<WriteLevel, 8>;
using ObjectStack = WalkStack<BSONObjBuilder, 4>;
using ArrayStack = WalkStack<BSONArrayBuilder, 4>;

// Take a container holding a, where a is an object {b: [1]} and neither a nor b has bytes. The
// walk pushes a level for a, then one for b, and appends 1. It then finds b's level empty,
// finishes the array, moves a's level past b, finds that empty too, finishes the object and moves
// the outer level past a.
void writeLevels(Impl& impl, LevelStack& levels, ObjectStack& objects, ArrayStack& arrays) {
    while (!levels.empty()) {
        // Holding this reference across the pushes below is sound because WalkStack entries do not
        // move. It dies with the pop of its level, after which the enclosing level is fetched
        // anew.
        WriteLevel& level = levels.back();
        const RepIdx child = level.child;
        if (child == Element::kNoRepIdx) {
            if (level.owned) {
                if (level.object) {
                    // The builder must be finished before it is popped and before the enclosing
                    // builder gets its next field, since nested builders write into the same
                    // buffer.
                    objects.back().done();
                    objects.pop_back();
                } else {
                    arrays.back().done();
                    arrays.pop_back();
                }
            }
            // The enclosing level still points at the container just completed, because it was not
            // moved on when the walk descended. It is moved on here, once the nested output is
            // closed.
            levels.pop_back();
            if (!levels.empty())
                levels.back().child = impl.resolveRightSibling(levels.back().child);
            continue;
        }
        if (impl.hasValue(child)) {
            const BSONElement elt = impl.getSerializedElement(impl.getRep(child));
            if (level.object)
                level.object->append(elt);
            else
                level.array->append(elt);
            // An element with bytes opens no level, so its own level moves on at once.
            level.child = impl.resolveRightSibling(child);
            continue;
        }
        const bool isArray = impl.getType(child) == telvo::Array;
        // Starting the field in the enclosing builder writes the type and name and yields the
        // shared buffer. Children of an array pass no name, as the array builder numbers them
        // itself.
        BufBuilder& buf = level.object ? (isArray ? level.object->subarrayStart(impl.getFieldName(child))
                                                  : level.object->subobjStart(impl.getFieldName(child)))
                                       : (isArray ? level.array->subarrayStart() : level.array->subobjStart());
        // An empty container gives kNoRepIdx here. Its level is still pushed, so that the next
        // round finishes the builder and an empty object or array is written.
        const RepIdx first = impl.resolveLeftChild(child);
        if (isArray) {
            arrays.emplace_back(buf);
            // The builder is pushed first because the level stores its address, which stays valid
            // while deeper builders are added.
            levels.emplace_back(WriteLevel{first, nullptr, &arrays.back(), true});
        } else {
            objects.emplace_back(buf);
            levels.emplace_back(WriteLevel{first, &objects.back(), nullptr, true});
        }
    }
}

// The children of the container at idx into the document builder or the
// array builder (one of the two is null).
void writeChildren(Impl& impl, RepIdx idx, BSONObjBuilder* object, BSONArrayBuilder* array) {
    LevelStack levels;
    // The starting level is not owned, so the caller's builder receives the children but is not
    // finished by the walk.
    levels.emplace_back(WriteLevel{impl.resolveLeftChild(idx), object, array, false});
    ObjectStack objects;
    ArrayStack arrays;
    writeLevels(impl, levels, objects, arrays);
}

// The element at idx as one field of builder, under newName when given.
void writeRep(Impl& impl, RepIdx idx, BSONObjBuilder& builder, const StringData* newName) {
    // With bytes at hand nothing needs walking: the element is appended as it is, or under the
    // other name with the same value.
    if (impl.hasValue(idx)) {
        const BSONElement elt = impl.getSerializedElement(impl.getRep(idx));
        if (newName)
            builder.appendAs(elt, *newName);
        else
            builder.append(elt);
        return;
    }
    const StringData name = newName ? *newName : impl.getFieldName(idx);
    LevelStack levels;
    ObjectStack objects;
    ArrayStack arrays;
    if (impl.getType(idx) == telvo::Array) {
        // The builder opened here belongs to the walk, unlike the one in writeChildren(), so
        // writeLevels() finishes it and the caller gets a complete field in its still open
        // builder.
        arrays.emplace_back(builder.subarrayStart(name));
        levels.emplace_back(WriteLevel{impl.resolveLeftChild(idx), nullptr, &arrays.back(), true});
    } else {
        objects.emplace_back(builder.subobjStart(name));
        levels.emplace_back(WriteLevel{impl.resolveLeftChild(idx), &objects.back(), nullptr, true});
    }
    writeLevels(impl, levels, objects, arrays);
}

// Negative, zero or positive as left sorts before, with or after right. Zero means the same place
// in the type order, which different types can share, as the number types do.
int canonicalDifference(BSONType left, BSONType right) {
    return canonicalTypeOrder(left) - canonicalTypeOrder(right);
}

// Goes by the sign alone, so -7 becomes 1 and 3 becomes -1. A plain minus would overflow on the
// smallest int.
int negated(int comparison) {
    return comparison < 0 ? 1 : (comparison > 0 ? -1 : 0);
}

Status illegal(const char* message) {
    return Status(ErrorCode::IllegalOperation, message);
}

}  // namespace

// ----- navigation -----

Element Element::leftChild() const {
    // A handle that is not ok() has no rep to look up, so most operations here insist on a valid
    // one. Reaching past an end is not an error in itself: it yields an Element whose ok() is
    // false, which the caller must test.
    verify(ok());
    return Element(_doc, _doc->getImpl().resolveLeftChild(_repIdx));
}

Element Element::rightChild() const {
    verify(ok());
    return Element(_doc, _doc->getImpl().resolveRightChild(_repIdx));
}

// Asks for the first child through the resolving call, so children that are still unexpanded count
// too.
bool Element::hasChildren() const {
    verify(ok());
    return _doc->getImpl().resolveLeftChild(_repIdx) != kNoRepIdx;
}

// Follows the stored left links as they are, where rightSibling() has to resolve each step. From
// the third child, a distance of 2 gives the first child and 3 gives an Element that is not ok();
// 0 gives the element itself.
Element Element::leftSibling(std::size_t distance) const {
    verify(ok());
    const Impl& impl = _doc->getImpl();
    RepIdx idx = _repIdx;
    while (distance-- > 0 && idx != kNoRepIdx)
        idx = impl.getRep(idx).leftSibling;
    return Element(_doc, idx);
}

Element Element::rightSibling(std::size_t distance) const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    RepIdx idx = _repIdx;
    while (distance-- > 0 && idx != kNoRepIdx)
        idx = impl.resolveRightSibling(idx);
    return Element(_doc, idx);
}

// An element that is not attached anywhere has no parent link, and the result is then not ok().
Element Element::parent() const {
    verify(ok());
    return Element(_doc, _doc->getImpl().getRep(_repIdx).parent);
}

// Counts from zero: among a, b and c, n of 2 gives c and n of 3 gives an Element that is not ok().
// The cost grows with n, as the sibling links are followed one by one.
Element Element::findNthChild(std::size_t n) const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    RepIdx idx = impl.resolveLeftChild(_repIdx);
    while (n-- > 0 && idx != kNoRepIdx)
        idx = impl.resolveRightSibling(idx);
    return Element(_doc, idx);
}

namespace {

// The first element named name from idx rightwards, or kNoRepIdx.
Element::RepIdx findNamedFrom(MutableDocument::Impl& impl, Element::RepIdx idx, StringData name) {
    while (idx != Element::kNoRepIdx && !impl.isNamed(idx, name))
        idx = impl.rightSiblingOf(idx);
    return idx;
}

}  // namespace

// With duplicate names the leftmost child wins. When none matches the result is not ok().
Element Element::findFirstChildNamed(StringData name) const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    return Element(_doc, findNamedFrom(impl, impl.leftChildOf(_repIdx), name));
}

// The search starts with this element itself, so a caller looking for the next duplicate has to
// step to rightSibling() first. An invalid handle is returned unchanged instead of failing the
// check, which lets that step run off the end without a test in between.
Element Element::findElementNamed(StringData name) const {
    if (!ok())
        return *this;
    return Element(_doc, findNamedFrom(_doc->getImpl(), _repIdx, name));
}

// The element itself is not counted: the second of five children has 1 on its left and 3 on its
// right.
std::size_t Element::countSiblingsLeft() const {
    verify(ok());
    const Impl& impl = _doc->getImpl();
    std::size_t count = 0;
    for (RepIdx idx = impl.getRep(_repIdx).leftSibling; idx != kNoRepIdx; idx = impl.getRep(idx).leftSibling)
        ++count;
    return count;
}

std::size_t Element::countSiblingsRight() const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    std::size_t count = 0;
    for (RepIdx idx = impl.resolveRightSibling(_repIdx); idx != kNoRepIdx; idx = impl.resolveRightSibling(idx))
        ++count;
    return count;
}

// Walks the whole child list each time and so expands it; hasChildren() is the cheaper way to test
// for emptiness.
std::size_t Element::countChildren() const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    std::size_t count = 0;
    for (RepIdx idx = impl.resolveLeftChild(_repIdx); idx != kNoRepIdx; idx = impl.resolveRightSibling(idx))
        ++count;
    return count;
}

// ----- reading -----

bool Element::hasValue() const {
    verify(ok());
    return _doc->getImpl().hasValue(_repIdx);
}

// A container without bytes of its own gives a default-constructed BSONElement, so hasValue()
// should be asked first where that matters.
BSONElement Element::getValue() const {
    verify(ok());
    const Impl& impl = _doc->getImpl();
    if (!impl.hasValue(_repIdx))
        return BSONElement();
    return impl.getSerializedElement(impl.getRep(_repIdx));
}

BSONType Element::getType() const {
    verify(ok());
    return _doc->getImpl().getType(_repIdx);
}

StringData Element::getFieldName() const {
    verify(ok());
    return _doc->getImpl().getFieldName(_repIdx);
}

bool Element::isNumeric() const {
    const BSONType type = getType();
    return type == NumberDouble || type == NumberInt || type == NumberLong;
}

bool Element::isIntegral() const {
    const BSONType type = getType();
    return type == NumberInt || type == NumberLong;
}

// Reads the value bytes as a double without looking at the type or converting, so the type must be
// NumberDouble. The int and long readers below rely on their own types in the same way;
// getValueSafeNum() is the one that picks by type.
double Element::getValueDouble() const {
    return BSONElement::readLittleEndian<double>(getValue().value());
}

std::int32_t Element::getValueInt() const {
    return BSONElement::readLittleEndian<std::int32_t>(getValue().value());
}

std::int64_t Element::getValueLong() const {
    return BSONElement::readLittleEndian<std::int64_t>(getValue().value());
}

SafeNum Element::getValueSafeNum() const {
    switch (getType()) {
        case NumberDouble:
            return SafeNum(getValueDouble());
        case NumberInt:
            return SafeNum(static_cast<int>(getValueInt()));
        case NumberLong:
            return SafeNum(static_cast<long long>(getValueLong()));
        // A value that is not a number yields a default-constructed SafeNum rather than an error.
        default:
            return SafeNum();
    }
}

// ----- structure -----

Status Element::checkAttachable(const Element& e) const {
    verify(ok());
    verify(e.ok());
    verify(_doc == e._doc);
    const Impl& impl = _doc->getImpl();
    const Rep& rep = impl.getRep(e._repIdx);
    if (rep.leftSibling != kNoRepIdx)
        return illegal("dangling left sibling");
    if (rep.rightSibling != kNoRepIdx)
        return illegal("dangling right sibling");
    // The root is refused by its index, whatever its links say.
    if (e._repIdx == Impl::kRootRepIdx)
        return illegal("cannot add the root as a child");
    if (rep.parent != kNoRepIdx)
        return illegal("dangling parent");
    return Status::OK();
}

Status Element::checkSiblingInsertion(const Element& e) const {
    const Status attachable = checkAttachable(e);
    if (!attachable.isOK())
        return attachable;
    // Both sibling insertions update the first or last child of the parent, so there has to be
    // one.
    if (_doc->getImpl().getRep(_repIdx).parent == kNoRepIdx)
        return illegal("Attempt to add a sibling to an element without a parent");
    return Status::OK();
}

// Inserting B before C in the list A, C sets B's links to A and C, then A's right link and C's
// left link to B. If C was the first child, the parent's firstChild becomes B. The checks come
// first, so a refused insertion changes nothing.
Status Element::addSiblingLeft(Element e) {
    const Status insertable = checkSiblingInsertion(e);
    if (!insertable.isOK())
        return insertable;
    Impl& impl = _doc->getImpl();
    impl.disableInPlace();

    Rep& thisRep = impl.getRep(_repIdx);
    Rep& newRep = impl.getRep(e._repIdx);
    newRep.parent = thisRep.parent;
    newRep.rightSibling = _repIdx;
    newRep.leftSibling = thisRep.leftSibling;
    // The old left neighbour is relinked while thisRep still names it; the assignment after this
    // overwrites that link.
    if (thisRep.leftSibling != kNoRepIdx)
        impl.getRep(thisRep.leftSibling).rightSibling = e._repIdx;
    thisRep.leftSibling = e._repIdx;
    Rep& parentRep = impl.getRep(thisRep.parent);
    if (parentRep.firstChild == _repIdx)
        parentRep.firstChild = e._repIdx;
    // The bytes of the ancestors no longer match their children, so they have to be rebuilt from
    // the children when written out.
    impl.markChangedUpward(thisRep.parent);
    return Status::OK();
}

Status Element::addSiblingRight(Element e) {
    const Status insertable = checkSiblingInsertion(e);
    if (!insertable.isOK())
        return insertable;
    Impl& impl = _doc->getImpl();
    impl.disableInPlace();
    // Expanding first also settles the parent's last child when this is it.
    impl.resolveRightSibling(_repIdx);

    Rep& thisRep = impl.getRep(_repIdx);
    Rep& newRep = impl.getRep(e._repIdx);
    newRep.parent = thisRep.parent;
    // This link is the real neighbour only because the right side was resolved above.
    newRep.rightSibling = thisRep.rightSibling;
    if (thisRep.rightSibling != kNoRepIdx)
        impl.getRep(thisRep.rightSibling).leftSibling = e._repIdx;
    newRep.leftSibling = _repIdx;
    thisRep.rightSibling = e._repIdx;
    Rep& parentRep = impl.getRep(thisRep.parent);
    if (parentRep.lastChild == _repIdx)
        parentRep.lastChild = e._repIdx;
    impl.markChangedUpward(thisRep.parent);
    return Status::OK();
}

// A non-empty container hands the work to a sibling insertion next to its first or last child,
// which does the linking and the marking. Only an empty container is linked here.
Status Element::addChild(Element e, bool front) {
    const Status attachable = checkAttachable(e);
    if (!attachable.isOK())
        return attachable;
    Impl& impl = _doc->getImpl();
    // Only objects and arrays can hold children. The test precedes any change, so a refused call
    // leaves in-place updating on.
    if (impl.isLeaf(_repIdx))
        return illegal("Attempt to add a child element to a non-object element");
    impl.disableInPlace();

    if (front) {
        const RepIdx first = impl.resolveLeftChild(_repIdx);
        if (first != kNoRepIdx)
            return Element(_doc, first).addSiblingLeft(e);
    } else {
        const RepIdx last = impl.resolveRightChild(_repIdx);
        if (last != kNoRepIdx)
            return Element(_doc, last).addSiblingRight(e);
    }
    Rep& thisRep = impl.getRep(_repIdx);
    // The only child is both first and last. Its sibling links need no setting, as
    // checkAttachable() has found them empty.
    thisRep.firstChild = e._repIdx;
    thisRep.lastChild = e._repIdx;
    impl.getRep(e._repIdx).parent = _repIdx;
    impl.markChangedUpward(_repIdx);
    return Status::OK();
}

// Removes the first child of an object as well as of an array. An empty container gives
// EmptyArrayOperation and stays unchanged.
Status Element::popFront() {
    const Element first = leftChild();
    if (!first.ok())
        return Status(ErrorCode::EmptyArrayOperation, "popFront on empty");
    return Element(first).remove();
}

Status Element::popBack() {
    const Element last = rightChild();
    if (!last.ok())
        return Status(ErrorCode::EmptyArrayOperation, "popBack on empty");
    return Element(last).remove();
}

// Takes the element out of its parent but leaves the rep and its content in the document, so the
// handle stays usable and can be attached again. Removing B from A, B, C links A and C to each
// other.
Status Element::remove() {
    verify(ok());
    Impl& impl = _doc->getImpl();
    // The unlinking below needs the real right neighbour.
    impl.resolveRightSibling(_repIdx);
    if (impl.getRep(_repIdx).parent == kNoRepIdx)
        return illegal("trying to remove a parentless element");
    impl.disableInPlace();

    Rep& thisRep = impl.getRep(_repIdx);
    if (thisRep.rightSibling != kNoRepIdx)
        impl.getRep(thisRep.rightSibling).leftSibling = thisRep.leftSibling;
    if (thisRep.leftSibling != kNoRepIdx)
        impl.getRep(thisRep.leftSibling).rightSibling = thisRep.rightSibling;
    Rep& parentRep = impl.getRep(thisRep.parent);
    // For an only child both neighbours are kNoRepIdx, so these two steps leave the parent with
    // neither a first nor a last child, which is how an empty container looks.
    if (parentRep.lastChild == _repIdx)
        parentRep.lastChild = thisRep.leftSibling;
    if (parentRep.firstChild == _repIdx)
        parentRep.firstChild = thisRep.rightSibling;
    // Marking comes before the links are cleared, as the parent is reached through thisRep.
    // Clearing all three links is what lets checkAttachable() accept the element later.
    impl.markChangedUpward(thisRep.parent);
    thisRep.parent = kNoRepIdx;
    thisRep.leftSibling = kNoRepIdx;
    thisRep.rightSibling = kNoRepIdx;
    return Status::OK();
}

// Works in one of two ways. An element that is still serialized gets a new rep with the new name
// and the old value; a container is first cut off from its bytes, if it has any, and then only its
// name is replaced.
Status Element::rename(StringData newName) {
    verify(ok());
    if (_repIdx == Impl::kRootRepIdx)
        return illegal("Invalid attempt to rename the root element of a document");
    Impl& impl = _doc->getImpl();
    impl.disableInPlace();

    // Read before the container is detached, because the type has to be recorded in the rep once
    // the bytes that told it are let go.
    const BSONType type = impl.getType(_repIdx);
    if ((type == Object || type == telvo::Array) && impl.getRep(_repIdx).objIdx != MutableDocument::kNoObjIdx) {
        // Cut the container loose from its bytes, whose name is the old one;
        // what is still unexpanded can no longer be expanded after that.
        impl.resolveLeftChild(_repIdx);
        impl.resolveRightSibling(_repIdx);
        impl.markChangedUpward(_repIdx);
        Rep& rep = impl.getRep(_repIdx);
        rep.setArray(type == telvo::Array);
        rep.objIdx = MutableDocument::kNoObjIdx;
    }

    if (impl.getRep(_repIdx).serialized()) {
        // A leaf: its value under the new name becomes its value.
        const Element renamed = _doc->makeElementWithNewFieldName(newName, *this);
        // The one failure setValue() reports is for the root, which was turned away at the top, so
        // the status carries nothing.
        const Status ignored = setValue(renamed._repIdx);
        (void)ignored;
        return Status::OK();
    }
    const std::uint32_t nameOffset = impl.addFieldName(newName);
    // Without bytes behind it, the rep takes its name from the added field names, and its offset
    // says where there. The children are untouched.
    impl.getRep(_repIdx).offset = nameOffset;
    impl.markChangedUpward(impl.getRep(_repIdx).parent);
    return Status::OK();
}

// ----- values -----

Status Element::setValue(RepIdx newValueIdx) {
    verify(ok());
    if (_repIdx == Impl::kRootRepIdx)
        return illegal("Cannot call setValue on the root object");
    Impl& impl = _doc->getImpl();
    // The new bytes know nothing of the old neighbours.
    impl.resolveRightSibling(_repIdx);
    // Has to run while both the old and the new rep are intact. If the change cannot be recorded
    // as an in-place one, that mode is given up for the document.
    if (!impl.recordDamageInPlace(_repIdx, newValueIdx))
        impl.disableInPlace();

    Rep& thisRep = impl.getRep(_repIdx);
    Rep& newRep = impl.getRep(newValueIdx);
    // The whole rep is about to be overwritten, so the position in the tree is first copied into
    // the new one. A detached element has no position to save and takes the links the new rep was
    // made with.
    if (thisRep.parent != kNoRepIdx) {
        newRep.parent = thisRep.parent;
        newRep.leftSibling = thisRep.leftSibling;
        newRep.rightSibling = thisRep.rightSibling;
    }
    thisRep = newRep;
    // The content now lives in thisRep; the emptied source must not be used through its old handle
    // any more.
    newRep.objIdx = 0;
    newRep.flags = 0;
    newRep.offset = 0;
    newRep.leftSibling = 0;
    newRep.rightSibling = 0;
    newRep.firstChild = 0;
    newRep.lastChild = 0;
    newRep.parent = 0;
    newRep.fieldNameSize = 0;
    // Starts at the parent, since this element has just received its own new bytes and only those
    // above it are out of date.
    impl.markChangedUpward(thisRep.parent);
    return Status::OK();
}

template <class Make>
Status Element::setValueMadeBy(Make&& make) {
    verify(ok());
    const Element newValue = make(*_doc, getFieldName());
    return setValue(newValue._repIdx);
}

Status Element::setValueDouble(double value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementDouble(n, value); });
}

Status Element::setValueString(StringData value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementString(n, value); });
}

// The object and the array setter both take a BSONObj; which one is called decides the type that
// gets stored.
Status Element::setValueObject(const BSONObj& value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementObject(n, value); });
}

Status Element::setValueArray(const BSONObj& value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementArray(n, value); });
}

Status Element::setValueBinary(std::uint32_t len, BinDataType subtype, const void* data) {
    return setValueMadeBy(
        [&](MutableDocument& d, StringData n) { return d.makeElementBinary(n, len, subtype, data); });
}

Status Element::setValueUndefined() {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementUndefined(n); });
}

Status Element::setValueOID(const OID& value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementOID(n, value); });
}

Status Element::setValueBool(bool value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementBool(n, value); });
}

Status Element::setValueDate(Date_t value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementDate(n, value); });
}

Status Element::setValueNull() {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementNull(n); });
}

Status Element::setValueRegex(StringData regex, StringData flags) {
    return setValueMadeBy(
        [&](MutableDocument& d, StringData n) { return d.makeElementRegex(n, regex, flags); });
}

Status Element::setValueDBRef(StringData ns, const OID& oid) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementDBRef(n, ns, oid); });
}

Status Element::setValueCode(StringData code) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementCode(n, code); });
}

Status Element::setValueSymbol(StringData symbol) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementSymbol(n, symbol); });
}

Status Element::setValueCodeWithScope(StringData code, const BSONObj& scope) {
    return setValueMadeBy(
        [&](MutableDocument& d, StringData n) { return d.makeElementCodeWithScope(n, code, scope); });
}

Status Element::setValueInt(std::int32_t value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementInt(n, value); });
}

Status Element::setValueTimestamp(const OpTime& value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementTimestamp(n, value); });
}

Status Element::setValueLong(std::int64_t value) {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementLong(n, value); });
}

Status Element::setValueMinKey() {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementMinKey(n); });
}

Status Element::setValueMaxKey() {
    return setValueMadeBy([&](MutableDocument& d, StringData n) { return d.makeElementMaxKey(n); });
}

// Only the type and value are taken over; the name inside value is ignored in favour of this
// element's own. EOO marks the end of an object and holds no value, so it is refused before
// anything is made.
Status Element::setValueBSONElement(const BSONElement& value) {
    verify(ok());
    if (value.eoo())
        return illegal("Can't set Element value to EOO");
    return setValueMadeBy(
        [&](MutableDocument& d, StringData n) { return d.makeElementWithNewFieldName(n, value); });
}

// The stored type follows the number's current type, so a result that has become a long is stored
// as a long even where an int stood before. Any other type is reported and leaves the element
// unchanged.
Status Element::setValueSafeNum(const SafeNum& value) {
    switch (value.type()) {
        case NumberDouble:
            return setValueDouble(value.asDouble());
        case NumberInt:
            return setValueInt(value.asInt());
        case NumberLong:
            return setValueLong(value.asLongLong());
        default:
            return Status(ErrorCode::UnsupportedFormat, "Don't know how to handle unexpected SafeNum type");
    }
}

// ----- appending -----

Status Element::appendDouble(StringData name, double value) {
    return pushBack(_doc->makeElementDouble(name, value));
}

Status Element::appendString(StringData name, StringData value) {
    return pushBack(_doc->makeElementString(name, value));
}

Status Element::appendObject(StringData name, const BSONObj& value) {
    return pushBack(_doc->makeElementObject(name, value));
}

Status Element::appendArray(StringData name, const BSONObj& value) {
    return pushBack(_doc->makeElementArray(name, value));
}

Status Element::appendBinary(StringData name, std::uint32_t len, BinDataType subtype, const void* data) {
    return pushBack(_doc->makeElementBinary(name, len, subtype, data));
}

Status Element::appendUndefined(StringData name) {
    return pushBack(_doc->makeElementUndefined(name));
}

Status Element::appendOID(StringData name, const OID& value) {
    return pushBack(_doc->makeElementOID(name, value));
}

Status Element::appendBool(StringData name, bool value) {
    return pushBack(_doc->makeElementBool(name, value));
}

Status Element::appendDate(StringData name, Date_t value) {
    return pushBack(_doc->makeElementDate(name, value));
}

Status Element::appendNull(StringData name) {
    return pushBack(_doc->makeElementNull(name));
}

Status Element::appendRegex(StringData name, StringData regex, StringData flags) {
    return pushBack(_doc->makeElementRegex(name, regex, flags));
}

Status Element::appendDBRef(StringData name, StringData ns, const OID& oid) {
    return pushBack(_doc->makeElementDBRef(name, ns, oid));
}

Status Element::appendCode(StringData name, StringData code) {
    return pushBack(_doc->makeElementCode(name, code));
}

Status Element::appendSymbol(StringData name, StringData symbol) {
    return pushBack(_doc->makeElementSymbol(name, symbol));
}

Status Element::appendCodeWithScope(StringData name, StringData code, const BSONObj& scope) {
    return pushBack(_doc->makeElementCodeWithScope(name, code, scope));
}

Status Element::appendInt(StringData name, std::int32_t value) {
    return pushBack(_doc->makeElementInt(name, value));
}

Status Element::appendTimestamp(StringData name, const OpTime& value) {
    return pushBack(_doc->makeElementTimestamp(name, value));
}

Status Element::appendLong(StringData name, std::int64_t value) {
    return pushBack(_doc->makeElementLong(name, value));
}

Status Element::appendMinKey(StringData name) {
    return pushBack(_doc->makeElementMinKey(name));
}

Status Element::appendMaxKey(StringData name) {
    return pushBack(_doc->makeElementMaxKey(name));
}

// The one append without a name parameter: the new element is made from value alone, its name
// included.
Status Element::appendElement(const BSONElement& value) {
    return pushBack(_doc->makeElement(value));
}

Status Element::appendSafeNum(StringData name, const SafeNum& value) {
    return pushBack(_doc->makeElementSafeNum(name, value));
}

// ----- comparison -----

namespace {

// The nesting of compared containers is followed on stacks of their own
// rather than the call stack, so that documents nested as deep as their size
// allows compare. Each level holds the next child of each side and whether
// field names count at that level (not when either side is an array).

struct BytesCompareLevel {
    // The two sides advance at different times: theirs moves as soon as its next element is read,
    // mine only after the pair is settled, which for a container means after its own level has
    // ended.
    Element mine;
    BSONObjIterator theirs;
    bool considerFieldName;
};

struct ElementsCompareLevel {
    Element mine;
    Element theirs;
    bool considerFieldName;
};

// Compares the children of the top levels, descending into containers,
// until a difference or the end of the outermost level.
int compareWithBytesLevels(std::vector<BytesCompareLevel>& levels) {
    while (!levels.empty()) {
        BytesCompareLevel& level = levels.back();
        // When all pairs so far were equal, the side that ends first is the smaller: {a: 1}
        // against {a: 1, b: 2} gives -1. If both end together, the level is equal and the
        // enclosing one moves past its container.
        if (!level.mine.ok()) {
            if (level.theirs.hasMore())
                return -1;
            levels.pop_back();
            if (!levels.empty())
                levels.back().mine = levels.back().mine.rightSibling();
            continue;
        }
        if (!level.theirs.hasMore())
            return 1;
        // Copied out of the level because the push below may reallocate the vector and leave the
        // reference dangling.
        const Element mine = level.mine;
        const BSONElement other = level.theirs.next();
        const bool considerFieldName = level.considerFieldName;
        if (mine.hasValue()) {
            const int result = mine.getValue().woCompare(other, considerFieldName);
            if (result != 0)
                return result;
            level.mine = mine.rightSibling();
            continue;
        }
        // Containers without bytes are compared by type, then by name, then by children, so a
        // difference in type decides before the names are looked at.
        const int orderDifference = canonicalDifference(mine.getType(), other.type());
        if (orderDifference != 0)
            return orderDifference;
        if (considerFieldName) {
            const int names = mine.getFieldName().compare(other.fieldNameSlice());
            if (names != 0)
                return names;
        }
        const bool childNamesCount = mine.getType() != telvo::Array && other.type() != telvo::Array;
        levels.push_back(BytesCompareLevel{mine.leftChild(), BSONObjIterator(other.embeddedObject()), childNamesCount});
    }
    return 0;
}

}  // namespace

// Orders this element against other, which may belong to another document. A pair with bytes on at
// least one side is settled by a single nested call; only when neither side has bytes are the
// children paired up here. Siblings of the two starting elements play no part.
int Element::compareWithElement(const Element& other, bool considerFieldName) const {
    verify(ok());
    verify(other.ok());
    std::vector<ElementsCompareLevel> levels;
    Element mine = *this;
    Element theirs = other;
    bool namesCount = considerFieldName;
    while (true) {
        // The pair mine and theirs: the same element, different, equal by
        // their bytes, or two containers without bytes whose children are
        // compared next.
        bool descended = false;
        if (mine._doc != theirs._doc || mine._repIdx != theirs._repIdx) {
            int result;
            if (mine.hasValue()) {
                // The call compares theirs with mine, the reverse of what is wanted, so its sign
                // is turned round.
                result = negated(theirs.compareWithBSONElement(mine.getValue(), namesCount));
            } else if (theirs.hasValue()) {
                result = mine.compareWithBSONElement(theirs.getValue(), namesCount);
            } else {
                result = canonicalDifference(mine.getType(), theirs.getType());
                if (result == 0 && namesCount)
                    result = mine.getFieldName().compare(theirs.getFieldName());
                descended = result == 0;
            }
            if (result != 0)
                return result;
            if (descended) {
                const bool childNamesCount = mine.getType() != telvo::Array && theirs.getType() != telvo::Array;
                levels.push_back(ElementsCompareLevel{mine.leftChild(), theirs.leftChild(), childNamesCount});
            }
        }
        // The next pair: the next children of the innermost level that has
        // any left, after the levels that end together; a pair just
        // compared moves its level on.
        if (!descended && !levels.empty()) {
            // If the pair was the starting one, there is no level yet, and the loop below finds
            // the stack empty and returns equality.
            levels.back().mine = levels.back().mine.rightSibling();
            levels.back().theirs = levels.back().theirs.rightSibling();
        }
        while (true) {
            if (levels.empty())
                return 0;
            ElementsCompareLevel& level = levels.back();
            if (level.mine.ok() && level.theirs.ok())
                break;
            // One side has run out while the other still has a child; the longer one counts as
            // greater.
            if (level.mine.ok())
                return 1;
            if (level.theirs.ok())
                return -1;
            levels.pop_back();
            // The level that ended stood for a pair of containers now known to be equal, so the
            // enclosing level steps past that pair. It may run out in turn, hence the loop.
            if (!levels.empty()) {
                levels.back().mine = levels.back().mine.rightSibling();
                levels.back().theirs = levels.back().theirs.rightSibling();
            }
        }
        mine = levels.back().mine;
        theirs = levels.back().theirs;
        namesCount = levels.back().considerFieldName;
    }
}

// Follows the same order as the level walk: type, then name if it counts, then children. A
// matching type order means that other is a container too, so its embedded object can be read.
int Element::compareWithBSONElement(const BSONElement& other, bool considerFieldName) const {
    verify(ok());
    if (hasValue())
        return getValue().woCompare(other, considerFieldName);

    const int orderDifference = canonicalDifference(getType(), other.type());
    if (orderDifference != 0)
        return orderDifference;
    if (considerFieldName) {
        const int names = getFieldName().compare(other.fieldNameSlice());
        if (names != 0)
            return names;
    }
    const bool childNamesCount = getType() != telvo::Array && other.type() != telvo::Array;
    return compareWithBSONObj(other.embeddedObject(), childNamesCount);
}

// Compares this container's children with the fields of other; its own name and type play no part.
// The flag covers the outermost children only, as deeper levels decide by whether an array is
// involved.
int Element::compareWithBSONObj(const BSONObj& other, bool considerFieldName) const {
    verify(ok());
    verify(!_doc->getImpl().isLeaf(_repIdx));
    std::vector<BytesCompareLevel> levels{BytesCompareLevel{leftChild(), BSONObjIterator(other), considerFieldName}};
    return compareWithBytesLevels(levels);
}

// ----- writing out -----

void Element::writeTo(BSONObjBuilder* builder) const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    const RepIdx thisRep = _repIdx;
    verify(impl.getType(thisRep) == telvo::Object);
    if (thisRep == Impl::kRootRepIdx)
        writeChildren(impl, thisRep, builder, nullptr);
    else
        writeRep(impl, thisRep, *builder, nullptr);
}

// Writes the items but not the array field around them: the caller opens the array builder
// beforehand and finishes it afterwards, as toString() does.
void Element::writeArrayTo(BSONArrayBuilder* builder) const {
    verify(ok());
    Impl& impl = _doc->getImpl();
    const RepIdx thisRep = _repIdx;
    verify(impl.getType(thisRep) == telvo::Array);
    writeChildren(impl, thisRep, nullptr, builder);
}

// Writes an element of whatever type as one field. A null newName keeps the present name.
void Element::writeElement(BSONObjBuilder* builder, const StringData* newName) const {
    verify(ok());
    writeRep(_doc->getImpl(), _repIdx, *builder, newName);
}

std::string Element::toString() const {
    if (!ok())
        return "INVALID-MUTABLE-ELEMENT";
    if (hasValue())
        return getValue().toString(true, false);
    // The root has no field of its own to show: its text is the document's.
    if (_repIdx == Impl::kRootRepIdx)
        return _doc->getObject().toString(false, false);
    BSONObjBuilder builder(kScratchBuilderSize);
    if (getType() == Object) {
        writeTo(&builder);
    } else {
        // writeArrayTo() supplies only the items, so the field is opened here under the element's
        // name, and it has to be finished before the outer builder is.
        BSONArrayBuilder sub(builder.subarrayStart(getFieldName()));
        writeArrayTo(&sub);
        sub.done();
    }
    // The element printed next points into this object, which therefore has to be kept in a local
    // until the text is made.
    const BSONObj wrapped = builder.obj();
    return wrapped.firstElement().toString(true, false);
}

}  // namespace telvo
