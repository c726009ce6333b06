// MutableDocument: the editable form of a BSON document, navigated and
// changed through Element handles and written back out as BSON. The base
// document's bytes are never changed or copied up front: elements become
// small records (reps) only when navigation reaches them, every new value is
// appended to one leaf buffer owned by the document, and unchanged subtrees
// are copied whole on the way out. In in-place mode the document also records
// its value changes as byte copies against the base document (DamageRecord),
// so that a caller can patch the stored bytes instead of rewriting them.
//
// The document owns everything; handles own nothing and stay valid while the
// document lives and is not reset. A base document that does not own its
// bytes must be kept alive by the caller until the next reset or destruction.
// A document and its handles are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

class OID;
class OpTime;
class SafeNum;

// One byte copy of an in-place change: size bytes from the leaf object at
// sourceOffset onto the base document at targetOffset.
struct DamageRecord {
    std::uint32_t sourceOffset;
    std::uint32_t targetOffset;
    std::uint64_t size;
};

using DamageVector = std::vector<DamageRecord>;

class MutableDocument {
public:
    enum InPlaceMode : int {
        kInPlaceOff = 0,
        kInPlaceOn = 1,
    };

    using ObjIdx = std::uint16_t;
    static constexpr ObjIdx kMaxObjIdx = 0xFFFE;
    static constexpr ObjIdx kNoObjIdx = 0xFFFF;

    struct Rep;
    class Impl;

    // Empty, in-place mode off.
    MutableDocument();
    explicit MutableDocument(const BSONObj& doc, InPlaceMode inPlaceMode = kInPlaceOff);
    ~MutableDocument();

    MutableDocument(const MutableDocument&) = delete;
    MutableDocument& operator=(const MutableDocument&) = delete;

    // Discards every element, name, value and damage record; earlier handles
    // become meaningless.
    void reset();
    void reset(const BSONObj& doc, InPlaceMode inPlaceMode = kInPlaceOff);

    Element root() {
        return _root;
    }

    // The whole document as a new owned BSONObj.
    BSONObj getObject() const;

    // Every maker returns a detached element (no parent, no siblings) that
    // becomes part of the tree only through Element's insertions.
    Element makeElementDouble(StringData name, double value);
    Element makeElementString(StringData name, StringData value);
    // Empty, with no bytes of its own.
    Element makeElementObject(StringData name);
    Element makeElementObject(StringData name, const BSONObj& value);
    Element makeElementArray(StringData name);
    Element makeElementArray(StringData name, const BSONObj& value);
    Element makeElementBinary(StringData name, std::uint32_t len, BinDataType subtype, const void* data);
    Element makeElementUndefined(StringData name);
    Element makeElementOID(StringData name, const OID& value);
    Element makeElementNewOID(StringData name);
    Element makeElementBool(StringData name, bool value);
    Element makeElementDate(StringData name, Date_t value);
    Element makeElementNull(StringData name);
    Element makeElementRegex(StringData name, StringData regex, StringData flags);
    Element makeElementDBRef(StringData name, StringData ns, const OID& oid);
    Element makeElementCode(StringData name, StringData code);
    Element makeElementSymbol(StringData name, StringData symbol);
    Element makeElementCodeWithScope(StringData name, StringData code, const BSONObj& scope);
    Element makeElementInt(StringData name, std::int32_t value);
    Element makeElementTimestamp(StringData name, const OpTime& value);
    Element makeElementLong(StringData name, std::int64_t value);
    Element makeElementMinKey(StringData name);
    Element makeElementMaxKey(StringData name);
    // NumberDouble, NumberInt or NumberLong; an invalid handle for any other
    // SafeNum type.
    Element makeElementSafeNum(StringData name, const SafeNum& value);

    // An EOO element gives an invalid handle.
    Element makeElement(const BSONElement& elt);
    Element makeElementWithNewFieldName(StringData name, const BSONElement& elt);
    // A deep copy of an element of this or another document, changes included.
    Element makeElement(Element elt);
    Element makeElementWithNewFieldName(StringData name, Element elt);

    InPlaceMode inPlaceMode() const;
    bool isInPlaceOn() const {
        return inPlaceMode() == kInPlaceOn;
    }
    // Off for good, until the next reset.
    void disableInPlace();

    // In in-place mode: swaps the recorded damage into *damages (emptying the
    // document's own list), points *source at the leaf object's bytes (valid
    // until the next change), stores the leaf object's size in *size when
    // given, and returns true. Otherwise empties *damages, stores null and 0,
    // and returns false. Applying every record to a stored copy of the base
    // document makes it equal to the written-out document.
    bool takeDamages(DamageVector* damages, const char** source, std::size_t* size = nullptr);

private:
    friend class Element;

    Impl& getImpl() {
        return *_impl;
    }
    const Impl& getImpl() const {
        return *_impl;
    }

    void makeRoot(const BSONObj* doc);
    Element copyElement(Element elt, const StringData* newName);
    // A leaf element under name, whose value append(builder, name) appends.
    template <class Append>
    Element makeLeafElement(StringData name, Append&& append);

    std::unique_ptr<Impl> _impl;
    Element _root;
};

}  // namespace telvo
