// Element: the handle through which a MutableDocument is navigated, read,
// changed, compared and written out. A handle is a document pointer and a rep
// index, copied freely; it owns nothing and stays valid while its document
// lives and is not reset. Changes the document's shape forbids (a sibling for
// the root, a child for a number) come back as a Status; misuse of the handle
// itself (an invalid handle, elements of two documents) fails an assertion.
//
// Views handed out (getValue, getFieldName) point into the document's
// storage and last only until its next change.
//
// One thread at a time per document, as for the document itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

class BSONArrayBuilder;
class BSONObjBuilder;
class MutableDocument;
class OID;
class OpTime;
class SafeNum;

class Element {
public:
    using RepIdx = std::uint32_t;

    static constexpr RepIdx kMaxRepIdx = 0xFFFFFFFD;
    // A link not yet expanded from the document's bytes.
    static constexpr RepIdx kUnresolvedRepIdx = 0xFFFFFFFE;
    static constexpr RepIdx kNoRepIdx = 0xFFFFFFFF;

    // An invalid handle.
    Element() = default;

    bool ok() const {
        return _repIdx <= kMaxRepIdx;
    }
    MutableDocument& getDocument() const {
        return *_doc;
    }
    RepIdx getIdx() const {
        return _repIdx;
    }

    // Navigation; an invalid handle where there is no such element.
    Element leftChild() const;
    Element rightChild() const;
    bool hasChildren() const;
    Element leftSibling(std::size_t distance = 1) const;
    Element rightSibling(std::size_t distance = 1) const;
    Element parent() const;
    Element findNthChild(std::size_t n) const;
    Element findFirstChildNamed(StringData name) const;
    // This element or the first of its right siblings named name.
    Element findElementNamed(StringData name) const;
    std::size_t countSiblingsLeft() const;
    std::size_t countSiblingsRight() const;
    std::size_t countChildren() const;

    // Reading.
    bool hasValue() const;
    // EOO when the element has no bytes describing it.
    BSONElement getValue() const;
    BSONType getType() const;
    StringData getFieldName() const;
    bool isNumeric() const;
    bool isIntegral() const;
    // The value bytes read as the given number; the caller makes sure of
    // the type.
    double getValueDouble() const;
    std::int32_t getValueInt() const;
    std::int64_t getValueLong() const;
    // Empty (type EOO) for a type that is not a number.
    SafeNum getValueSafeNum() const;

    // Structure; e must be detached and of this document.
    Status addSiblingLeft(Element e);
    Status addSiblingRight(Element e);
    Status addChild(Element e, bool front);
    Status pushFront(Element e) {
        return addChild(e, true);
    }
    Status pushBack(Element e) {
        return addChild(e, false);
    }
    Status popFront();
    Status popBack();
    // Detaches this element, which keeps its value and children and can be
    // inserted again anywhere in the same document.
    Status remove();
    Status rename(StringData newName);

    // Values; the element keeps its name, place and handle.
    Status setValueDouble(double value);
    Status setValueString(StringData value);
    Status setValueObject(const BSONObj& value);
    Status setValueArray(const BSONObj& value);
    Status setValueBinary(std::uint32_t len, BinDataType subtype, const void* data);
    Status setValueUndefined();
    Status setValueOID(const OID& value);
    Status setValueBool(bool value);
    Status setValueDate(Date_t value);
    Status setValueNull();
    Status setValueRegex(StringData regex, StringData flags);
    Status setValueDBRef(StringData ns, const OID& oid);
    Status setValueCode(StringData code);
    Status setValueSymbol(StringData symbol);
    Status setValueCodeWithScope(StringData code, const BSONObj& scope);
    Status setValueInt(std::int32_t value);
    Status setValueTimestamp(const OpTime& value);
    Status setValueLong(std::int64_t value);
    Status setValueMinKey();
    Status setValueMaxKey();
    // The value, not the name, of value.
    Status setValueBSONElement(const BSONElement& value);
    Status setValueSafeNum(const SafeNum& value);

    // Appending a new last child made by the matching maker of the document.
    Status appendDouble(StringData name, double value);
    Status appendString(StringData name, StringData value);
    Status appendObject(StringData name, const BSONObj& value);
    Status appendArray(StringData name, const BSONObj& value);
    Status appendBinary(StringData name, std::uint32_t len, BinDataType subtype, const void* data);
    Status appendUndefined(StringData name);
    Status appendOID(StringData name, const OID& value);
    Status appendBool(StringData name, bool value);
    Status appendDate(StringData name, Date_t value);
    Status appendNull(StringData name);
    Status appendRegex(StringData name, StringData regex, StringData flags);
    Status appendDBRef(StringData name, StringData ns, const OID& oid);
    Status appendCode(StringData name, StringData code);
    Status appendSymbol(StringData name, StringData symbol);
    Status appendCodeWithScope(StringData name, StringData code, const BSONObj& scope);
    Status appendInt(StringData name, std::int32_t value);
    Status appendTimestamp(StringData name, const OpTime& value);
    Status appendLong(StringData name, std::int64_t value);
    Status appendMinKey(StringData name);
    Status appendMaxKey(StringData name);
    // Under the element's own name.
    Status appendElement(const BSONElement& value);
    Status appendSafeNum(StringData name, const SafeNum& value);

    // Three-way comparisons in the BSON value order; the sign is the answer.
    int compareWithElement(const Element& other, bool considerFieldName = true) const;
    int compareWithBSONElement(const BSONElement& other, bool considerFieldName = true) const;
    // considerFieldName applies to the children.
    int compareWithBSONObj(const BSONObj& other, bool considerFieldName = true) const;

    // An Object element: the root writes its children (the builder's object
    // becomes the document), any other writes itself as one field.
    void writeTo(BSONObjBuilder* builder) const;
    // An Array element's children, numbered by the builder.
    void writeArrayTo(BSONArrayBuilder* builder) const;
    // This element as one field, under newName when given.
    void writeElement(BSONObjBuilder* builder, const StringData* newName = nullptr) const;

    std::string toString() const;

private:
    friend class MutableDocument;

    Element(MutableDocument* doc, RepIdx repIdx) : _doc(doc), _repIdx(repIdx) {}

    // The core value change: rep newValueIdx (detached, new) becomes this
    // element's value.
    Status setValue(RepIdx newValueIdx);
    // A typed value change: make(name) makes the new value under this
    // element's name.
    template <class Make>
    Status setValueMadeBy(Make&& make);
    // The handle checks of every insertion, then whether e may be inserted.
    Status checkAttachable(const Element& e) const;
    Status checkSiblingInsertion(const Element& e) const;

    MutableDocument* _doc = nullptr;
    RepIdx _repIdx = kNoRepIdx;
};

}  // namespace telvo
