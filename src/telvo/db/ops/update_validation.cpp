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
// some part of the path is missing.
Element findWholePath(const FieldRef& path, Element root) {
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

// The checks of a '$'-prefixed name: only the fields of a database
// reference ($ref, $id and an optional $db, in that order) may carry one.
Status storageValidDollarField(const Element& elem) {
    const StringData name = elem.getFieldName();
    Element current = elem;
    StringData currentName = name;
    if (currentName == "$db") {
        if (current.getType() != String)
            return Status(ErrorCode::InvalidDBRef,
                          std::string("The DBRef $db field must be a String, not a ") + typeName(current.getType()));
        current = current.leftSibling();
        if (!current.ok() || current.getFieldName() != "$id")
            return Status(ErrorCode::InvalidDBRef, "Found $db field without a $id before it, which is invalid.");
        currentName = "$id";
    }
    if (currentName == "$id") {
        const Status children = storageValidChildren(current);
        if (!children.isOK())
            return children;
        current = current.leftSibling();
        if (!current.ok() || current.getFieldName() != "$ref")
            return Status(ErrorCode::InvalidDBRef, "Found $id field without a $ref before it, which is invalid.");
        currentName = "$ref";
    }
    if (currentName == "$ref") {
        if (current.getType() != String)
            return Status(ErrorCode::InvalidDBRef,
                          std::string("The DBRef $ref field must be a String, not a ") + typeName(current.getType()));
        const Element next = current.rightSibling();
        if (!next.ok() || next.getFieldName() != "$id")
            return Status(ErrorCode::InvalidDBRef, "The DBRef $ref field must be following by a $id field");
    }
    if (name != "$db" && name != "$id" && name != "$ref")
        return Status(ErrorCode::DollarPrefixedFieldName, name.toString() + " is not valid for storage.");
    return Status::OK();
}

}  // namespace

Status storageValid(const Element& elem) {
    if (!elem.ok())
        return Status(ErrorCode::BadValue, "Invalid elements cannot be stored.");
    const StringData name = elem.getFieldName();
    if (name.startsWith("$")) {
        const Status dbRef = storageValidDollarField(elem);
        if (!dbRef.isOK())
            return dbRef;
    }
    if (name.find('.') != StringData::npos)
        return Status(ErrorCode::DottedFieldName, name.toString() + " is not valid for storage.");
    return storageValidChildren(elem);
}

Status storageValidChildren(const Element& elem) {
    for (Element child = elem.leftChild(); child.ok(); child = child.rightSibling()) {
        const Status childValid = storageValid(child);
        if (!childValid.isOK())
            return childValid;
    }
    return Status::OK();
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

    const FieldRef idFieldRef("_id");
    if (updatedFields.findConflicts(&idFieldRef, nullptr))
        changedImmutableFields.insertKeepingShortest(&idFieldRef);
    else if (isEmpty(changedImmutableFields))
        return Status::OK();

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
