// ConstElement: a read-only Element handle for code that navigates, reads,
// compares or writes out a MutableDocument but must not change it. It
// forwards to Element and hands out only ConstElements; navigation may still
// expand the document's lazy records, which changes nothing visible.
//
// A plain value like Element, with the same lifetime and threading rules.
#pragma once

#include "telvo/bson/mutable/element.h"
#include "telvo/bson/safe_num.h"

namespace telvo {

// Holds one Element and passes calls on to it. Its public methods return ConstElements, values or
// a const document, so code given this handle gets no Element back from it.
class ConstElement {
public:
    ConstElement() = default;
    // Implicit, so the navigation methods below can return an Element result directly and a caller
    // can pass an Element where a ConstElement is wanted. There is no conversion the other way.
    ConstElement(const Element& element) : _element(element) {}  // NOLINT: widening is always safe

    bool ok() const {
        return _element.ok();
    }
    // The const reference keeps the document's makers and reset() out of reach, as they are not
    // const.
    const MutableDocument& getDocument() const {
        return _element.getDocument();
    }
    Element::RepIdx getIdx() const {
        return _element.getIdx();
    }

    ConstElement leftChild() const {
        return _element.leftChild();
    }
    ConstElement rightChild() const {
        return _element.rightChild();
    }
    bool hasChildren() const {
        return _element.hasChildren();
    }
    ConstElement leftSibling(std::size_t distance = 1) const {
        return _element.leftSibling(distance);
    }
    ConstElement rightSibling(std::size_t distance = 1) const {
        return _element.rightSibling(distance);
    }
    ConstElement parent() const {
        return _element.parent();
    }
    ConstElement findNthChild(std::size_t n) const {
        return _element.findNthChild(n);
    }
    ConstElement findFirstChildNamed(StringData name) const {
        return _element.findFirstChildNamed(name);
    }
    ConstElement findElementNamed(StringData name) const {
        return _element.findElementNamed(name);
    }
    std::size_t countSiblingsLeft() const {
        return _element.countSiblingsLeft();
    }
    std::size_t countSiblingsRight() const {
        return _element.countSiblingsRight();
    }
    std::size_t countChildren() const {
        return _element.countChildren();
    }

    bool hasValue() const {
        return _element.hasValue();
    }
    BSONElement getValue() const {
        return _element.getValue();
    }
    BSONType getType() const {
        return _element.getType();
    }
    // The name is a view of the document's storage, which can move when the document makes another
    // element; copy it to keep it longer.
    StringData getFieldName() const {
        return _element.getFieldName();
    }
    bool isNumeric() const {
        return _element.isNumeric();
    }
    bool isIntegral() const {
        return _element.isIntegral();
    }
    double getValueDouble() const {
        return _element.getValueDouble();
    }
    std::int32_t getValueInt() const {
        return _element.getValueInt();
    }
    std::int64_t getValueLong() const {
        return _element.getValueLong();
    }
    SafeNum getValueSafeNum() const {
        return _element.getValueSafeNum();
    }

    // Reaches into other for its Element, since Element's own comparison is the one doing the
    // work.
    int compareWithElement(const ConstElement& other, bool considerFieldName = true) const {
        return _element.compareWithElement(other._element, considerFieldName);
    }
    int compareWithBSONElement(const BSONElement& other, bool considerFieldName = true) const {
        return _element.compareWithBSONElement(other, considerFieldName);
    }
    int compareWithBSONObj(const BSONObj& other, bool considerFieldName = true) const {
        return _element.compareWithBSONObj(other, considerFieldName);
    }

    // Appends to the caller's builder and leaves finishing it to the caller, as
    // MutableDocument::getObject does with the root.
    void writeTo(BSONObjBuilder* builder) const {
        _element.writeTo(builder);
    }
    void writeArrayTo(BSONArrayBuilder* builder) const {
        _element.writeArrayTo(builder);
    }
    // A null newName keeps the element's own name; MutableDocument::copyElement relies on this for
    // plain copies.
    void writeElement(BSONObjBuilder* builder, const StringData* newName = nullptr) const {
        _element.writeElement(builder, newName);
    }

    std::string toString() const {
        return _element.toString();
    }

private:
    // Copying a ConstElement copies this handle and not the nodes it refers to.
    Element _element;
};

}  // namespace telvo

