// LogBuilder: writes the oplog form of one document's update into a log
// document the caller owns. The entry takes one of two forms, never both: a
// modifier entry {$set: {path: value, ...}, $unset: {path: true, ...}} whose
// sections are created on first use, in that order, as the log root's last
// children, or a whole-document replacement whose fields the caller appends
// to the slot getReplacementObject hands out. Mixing the forms fails with
// IllegalOperation and leaves what was added in place.
//
// Numbers set by name (addToSets(name, SafeNum)) wait in the builder while
// nothing else is added: a log of such numbers alone is made by logObject
// without the document, and any other entry, getDocument or a logObject of
// a longer log first writes the waiting numbers into the document, in the
// order they came. The entry is therefore read through logObject, never
// from the document.
//
// The builder holds handles into the caller's document, which must outlive it;
// one thread at a time, as for the document.
#pragma once

#include <cstddef>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/bson/safe_num.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class LogBuilder {
public:
    explicit LogBuilder(Element logRoot);

    // elemToSet: a detached element of the log document, named by the path.
    Status addToSets(Element elemToSet);
    Status addToSetsWithNewFieldName(StringData name, Element val);
    Status addToSetsWithNewFieldName(StringData name, const BSONElement& val);
    // val must be a double, an int or a long: anything else is refused with
    // InternalError and adds nothing.
    Status addToSets(StringData name, const SafeNum& val);

    // Appends path: true to the "$unset" section.
    Status addToUnsets(StringData path);

    // The element the replacement's fields go into (the log root); refused
    // once a section exists or the slot already holds data.
    Status getReplacementObject(Element* outElt);

    bool hasObjectReplacement() const;

    // Writes the waiting numbers first, so that elements made in it follow them.
    MutableDocument& getDocument();

    // The entry, for a builder whose log root is its document's root: the
    // document's object after the waiting numbers are written, or, when
    // only numbers were added, {$set: {name: number, ...}} made without it.
    BSONObj logObject();

    // Whether anything was written into the document or it was handed out.
    bool documentTouched() const {
        return !_numbersOnly;
    }

private:
    // A number waiting for the "$set" section; its name is in _pendingNames.
    struct PendingNumber {
        std::size_t nameOffset;
        std::size_t nameSize;
        SafeNum value;
    };
    static constexpr std::size_t kMaxPendingNumbers = 4;
    static constexpr std::size_t kPendingNameBytes = 128;

    // Moves the waiting numbers into the document, after which every entry
    // goes there directly.
    Status writePending();
    Status addToSection(Element newElt, Element* section, const char* sectionName);
    // copy: val renamed to name, or an invalid handle when it could not be made.
    Status addCopyToSets(Element copy, StringData name, StringData sourceName,
                         BSONType sourceType);

    Element _logRoot;
    Element _objectReplacementAccumulator;
    Element _setAccumulator;
    Element _unsetAccumulator;

    // False once anything but a waiting number was added or the document
    // was handed out.
    bool _numbersOnly = true;
    std::size_t _pendingCount = 0;
    std::size_t _pendingNameBytes = 0;
    PendingNumber _pending[kMaxPendingNumbers];
    char _pendingNames[kPendingNameBytes];
};

}  // namespace telvo
