// LogBuilder: writes the oplog form of one document's update into a log
// document the caller owns. The entry takes one of two forms, never both: a
// modifier entry {$set: {path: value, ...}, $unset: {path: true, ...}} whose
// sections are created on first use, in that order, as the log root's last
// children, or a whole-document replacement whose fields the caller appends
// to the slot getReplacementObject hands out. Mixing the forms fails with
// IllegalOperation and leaves what was added in place.
//
// The builder holds handles into the caller's document, which must outlive it;
// one thread at a time, as for the document.
#pragma once

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class SafeNum;

class LogBuilder {
public:
    explicit LogBuilder(Element logRoot);

    // elemToSet: a detached element of the log document, named by the path.
    Status addToSets(Element elemToSet);
    Status addToSetsWithNewFieldName(StringData name, Element val);
    Status addToSetsWithNewFieldName(StringData name, const BSONElement& val);
    Status addToSets(StringData name, const SafeNum& val);

    // Appends path: true to the "$unset" section.
    Status addToUnsets(StringData path);

    // The element the replacement's fields go into (the log root); refused
    // once a section exists or the slot already holds data.
    Status getReplacementObject(Element* outElt);

    bool hasObjectReplacement() const;

    MutableDocument& getDocument() {
        return _logRoot.getDocument();
    }

private:
    Status addToSection(Element newElt, Element* section, const char* sectionName);
    // copy: val renamed to name, or an invalid handle when it could not be made.
    Status addCopyToSets(Element copy, StringData name, StringData sourceName,
                         BSONType sourceType);

    Element _logRoot;
    Element _objectReplacementAccumulator;
    Element _setAccumulator;
    Element _unsetAccumulator;
};

}  // namespace telvo
