#include "telvo/db/ops/update_validation.h"

#include <cstddef>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/db/ops/path_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/string_data.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

bool isEmpty(const FieldRefSet& fields) {
    return fields.begin() == fields.end();
}

// The element at the end of path under root, or an invalid element when
// some part of the path is missing. A path of one part names a child of the
// root, an object, whose first child of that name is the element.
Element findWholePath(const FieldRef& path, Element root) {
    if (path.numParts() == 1 && root.getType() == Object)
        return root.findFirstChildNamed(path.getPart(0));
    std::size_t idxFound = 0;
    Element elemFound;
    const Status found = pathsupport::findLongestPrefix(path, root, &idxFound, &elemFound);
    if (!found.isOK() || idxFound + 1 != path.numParts())
        return Element();
    return elemFound;
}

bool isInArray(Element elem) {
    for (; elem.ok(); elem = elem.parent())
        if (elem.getType() == Array)
            return true;
    return false;
}

Status invalidDBRef(const std::string& reason) {
    return Status(ErrorCode::InvalidDBRef, reason);
}

// A "$ref" field of a database reference: a String followed by "$id".
Status checkRefField(const Element& ref) {
    if (ref.getType() != String)
        return invalidDBRef(std::string("The DBRef $ref field must be a String, not a ") + typeName(ref.getType()));
    const Element next = ref.rightSibling();
    if (!next.ok() || next.getFieldName() != "$id")
        return invalidDBRef("The DBRef $ref field must be following by a $id field");
    return Status::OK();
}

// The neighbours of a "$id" field: a "$ref" field before it, checked as such.
Status checkIdNeighbours(const Element& id) {
    const Element ref = id.leftSibling();
    if (!ref.ok() || ref.getFieldName() != "$ref")
        return invalidDBRef("Found $id field without a $ref before it, which is invalid.");
    return checkRefField(ref);
}

Status walkStorageChecks(const Element& top, bool childrenOnly);

// The checks of one element's name that come before those of its children.
// Only the fields of a database reference ($ref, $id and an optional $db,
// in that order) may carry a '$'-prefixed name; a "$id" field has its
// children checked before its neighbours (checkAfterChildren). A "$db"
// field checked alone has the subtree of its "$id" checked first; in a walk
// over its parent that subtree has passed already, the "$id" coming first.
Status checkBeforeChildren(const Element& elem, bool alone) {
    const StringData name = elem.getFieldName();
    if (name.startsWith("$")) {
        if (name == "$db") {
            if (elem.getType() != String)
                return invalidDBRef(std::string("The DBRef $db field must be a String, not a ") +
                                    typeName(elem.getType()));
            const Element id = elem.leftSibling();
            if (!id.ok() || id.getFieldName() != "$id")
                return invalidDBRef("Found $db field without a $id before it, which is invalid.");
            if (alone) {
                const Status idChildren = walkStorageChecks(id, true);
                if (!idChildren.isOK())
                    return idChildren;
            }
            const Status neighbours = checkIdNeighbours(id);
            if (!neighbours.isOK())
                return neighbours;
        } else if (name == "$ref") {
            const Status ref = checkRefField(elem);
            if (!ref.isOK())
                return ref;
        } else if (name != "$id") {
            return Status(ErrorCode::DollarPrefixedFieldName, name.toString() + " is not valid for storage.");
        }
    }
    if (name.find('.') != StringData::npos)
        return Status(ErrorCode::DottedFieldName, name.toString() + " is not valid for storage.");
    return Status::OK();
}

Status checkAfterChildren(const Element& elem) {
    return elem.getFieldName() == "$id" ? checkIdNeighbours(elem) : Status::OK();
}

// Every check of top and its subtree (of its children's subtrees alone with
// childrenOnly), the first failure returned. The walk follows the
// document's own links down and up rather than recursing, so a document
// nested as deep as its size allows is checked without exhausting the call
// stack.
Status walkStorageChecks(const Element& top, bool childrenOnly) {
    Element elem = childrenOnly ? top.leftChild() : top;
    if (!elem.ok())
        return Status::OK();
    while (true) {
        const Status before = checkBeforeChildren(elem, !childrenOnly && elem.getIdx() == top.getIdx());
        if (!before.isOK())
            return before;
        const Element child = elem.leftChild();
        if (child.ok()) {
            elem = child;
            continue;
        }
        // Leave elem and every ancestor whose last child it closes.
        while (true) {
            const Status after = checkAfterChildren(elem);
            if (!after.isOK())
                return after;
            if (elem.getIdx() == top.getIdx())
                return Status::OK();
            const Element next = elem.rightSibling();
            if (next.ok()) {
                elem = next;
                break;
            }
            elem = elem.parent();
            if (elem.getIdx() == top.getIdx() && childrenOnly)
                return Status::OK();
        }
    }
}

}  // namespace

Status storageValid(const Element& elem) {
    if (!elem.ok())
        return Status(ErrorCode::BadValue, "Invalid elements cannot be stored.");
    return walkStorageChecks(elem, false);
}

Status storageValidChildren(const Element& elem) {
    return walkStorageChecks(elem, true);
}

Status storageValidDocument(MutableDocument& doc) {
    for (Element field = doc.root().leftChild(); field.ok(); field = field.rightSibling()) {
        if (field.getFieldName() == "_id") {
            const BSONType idType = field.getType();
            if (idType == Array || idType == Undefined || idType == RegEx)
                return Status(ErrorCode::InvalidIdField,
                              std::string("The '_id' value cannot be of type ") + typeName(idType));
        }
        const Status fieldValid = storageValid(field);
        if (!fieldValid.isOK())
            return fieldValid;
    }
    return Status::OK();
}

Status ensureIdFirst(MutableDocument& doc) {
    Element root = doc.root();
    Element idElem = root.findFirstChildNamed("_id");
    if (!idElem.ok()) {
        const Element newId = doc.makeElementNewOID("_id");
        if (!newId.ok())
            return Status(ErrorCode::BadValue, "Could not create new _id ObjectId element.", 17268);
        return root.pushFront(newId);
    }
    if (!idElem.leftSibling().ok())
        return Status::OK();
    const Status removed = idElem.remove();
    if (!removed.isOK())
        return removed;
    return root.pushFront(idElem);
}

Status validateUpdatedDocument(const BSONObj& original, const FieldRefSet& updatedFields,
                               MutableDocument& doc,
                               const std::vector<FieldRef*>* immutableAndSingleValueFields,
                               const ModifierInterface::Options& opts) {
    LOG(3) << "update validate options -- "
           << " updatedFields: " << updatedFields.toString() << " immutableAndSingleValueFields.size:"
           << (immutableAndSingleValueFields ? immutableAndSingleValueFields->size() : 0)
           << " fromRepl: " << opts.fromReplication << " validate:" << opts.enforceOkForStorage;

    FieldRefSet changedImmutableFields;
    if (!isEmpty(updatedFields) && opts.enforceOkForStorage) {
        FieldRefSet immutableFields;
        if (immutableAndSingleValueFields)
            immutableFields.insertAllUnchecked(*immutableAndSingleValueFields);
        for (const FieldRef* updatedPath : updatedFields) {
            // A path the update removed ($unset, or $rename away) has nothing
            // left to store, but an immutable field under it was changed.
            const Element newElem = findWholePath(*updatedPath, doc.root());
            if (newElem.ok()) {
                const Status valid = storageValid(newElem);
                if (!valid.isOK())
                    return valid;
            }
            if (!isEmpty(immutableFields))
                immutableFields.findConflicts(updatedPath, &changedImmutableFields);
        }
    } else {
        if (opts.enforceOkForStorage) {
            const Status valid = storageValidDocument(doc);
            if (!valid.isOK())
                return valid;
        }
        if (immutableAndSingleValueFields)
            changedImmutableFields.insertAllUnchecked(*immutableAndSingleValueFields);
    }

    if (updatedFields.conflictsWithTopLevelField("_id")) {
        // Parsed once per thread: a reference is used by one thread at a time.
        thread_local const FieldRef idFieldRef("_id");
        changedImmutableFields.insertKeepingShortest(&idFieldRef);
    } else if (isEmpty(changedImmutableFields)) {
        return Status::OK();
    }

    LOG(4) << "Changed immutable fields: " << changedImmutableFields.toString();

    const Element newIdElem = doc.root().findFirstChildNamed("_id");
    for (const FieldRef* immutablePath : changedImmutableFields) {
        const std::string path = immutablePath->dottedField().toString();
        const Element newElem = findWholePath(*immutablePath, doc.root());
        if (newElem.ok()) {
            const BSONElement oldElem = original.getFieldByDottedPath(path);
            const BSONElement oldIdElem = original.getField("_id");
            const std::string idText = oldIdElem.eoo() ? newIdElem.toString() : oldIdElem.toString();
            if (isInArray(newElem))
                return Status(ErrorCode::NotSingleValueField,
                              "After applying the update to the document {" + idText + " , ...}, the (immutable) field '" +
                                  path + "' was found to be an array or array descendant.");
            if (!oldElem.eoo() && newElem.compareWithBSONElement(oldElem, false) != 0)
                return Status(ErrorCode::ImmutableField,
                              "After applying the update to the document {" + idText + " , ...}, the (immutable) field '" +
                                  path + "' was found to have been altered to " + newElem.toString());
            continue;
        }
        // The execution always puts an "_id" in place before validating.
        if (path == "_id")
            continue;
        if (!original.isEmpty())
            return Status(ErrorCode::ImmutableField,
                          "After applying the update to the document with " + newIdElem.toString() + ", the '" + path +
                              "' (required and immutable) field was found to have been removed --" +
                              original.toString());
        return Status(ErrorCode::NoSuchKey, "After applying the update, the new document was missing the '" + path +
                                                "' (required and immutable) field.");
    }
    return Status::OK();
}

}  // namespace telvo
