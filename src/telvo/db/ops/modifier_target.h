// ModifierTarget: the target path of a single-path update modifier and the
// steps such modifiers share. init parses and checks the path and finds its
// positional part; prepare substitutes the query's matched position for that
// part and finds how much of the path exists in a document; createField makes
// the missing parts and attaches a new field at the end; setOrCreate stores a
// value either way. The concrete modifier decides what to store.
//
// The target is part of its modifier and, like it, used by one thread at a
// time. The located state holds handles into the document being updated and
// lasts until the modifier's next prepare.
#pragma once

#include <cstddef>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/status.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/path_support.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// Where a target path stands in one document.
struct LocatedTarget {
    explicit LocatedTarget(MutableDocument& document) : doc(document) {}

    MutableDocument& doc;
    // Index of the deepest path part that exists.
    std::size_t idxFound = 0;
    // The element at idxFound; invalid when not even the first part exists.
    Element elemFound;
};

class LogBuilder;
class SafeNum;

class ModifierTarget {
public:
    // Parses modExpr's field name as the path. EmptyFieldName for an empty
    // path or part; BadValue for more than one "$" part. *positional, when
    // given, tells whether there is a "$" part.
    Status init(const BSONElement& modExpr, bool* positional);

    // The common start of prepare: fills the located state for the document
    // of root and names the path in execInfo as the one field the modifier
    // changes. A positional part takes matchedField (BadValue when that is
    // empty). A path of which not even the first part exists is OK with an
    // invalid elemFound; a path blocked by a value that cannot hold the next
    // part gives PathNotViable.
    Status prepare(Element root, StringData matchedField, LocatedTarget* located,
                   ModifierInterface::ExecInfo* execInfo);

    bool wholePathExists(const LocatedTarget& located) const {
        return pathsupport::wholePathExists(_path, located.idxFound, located.elemFound);
    }

    // Creates the missing parts of the path and attaches newField, a detached
    // element of the document named by the last part, at the end.
    Status createField(const LocatedTarget& located, Element newField) const;

    // Sets the existing field's value in place (name and position kept), or
    // creates the field holding value; InternalError "can't create new
    // element" when the document cannot make it.
    Status setOrCreate(const LocatedTarget& located, const SafeNum& value) const;
    Status setOrCreate(const LocatedTarget& located, const BSONElement& value) const;

    // Adds path: value to the "$set" section of the log; InternalError "Could
    // not append entry to <operatorName> oplog entry: ..." when the log
    // document cannot make the element.
    Status logNumber(LogBuilder* logBuilder, const SafeNum& value, StringData operatorName) const;

    const FieldRef& path() const {
        return _path;
    }
    StringData lastPart() const {
        return _path.getPart(_path.numParts() - 1);
    }

private:
    FieldRef _path;
    // Index of the "$" part; 0 means none (a leading "$" is a literal name).
    std::size_t _posDollar = 0;
};

// The text of the document's "_id" field for error messages;
// "INVALID-MUTABLE-ELEMENT" when it has none.
std::string idElementText(MutableDocument& doc);

}  // namespace telvo
