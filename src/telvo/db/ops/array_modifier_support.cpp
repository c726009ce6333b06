/*
 * Converts single array members into documents, creates an array where an update path is missing,
 * and puts the resulting array into the oplog entry. createBaseArray hands the new array back
 * through elemFound, so later steps can treat it like one that was found. The two logging
 * functions build their elements in the log builder's own document and leave the updated document
 * as it is.
 */
#include "telvo/db/ops/array_modifier_support.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo::array_modifier {

BSONObj wrapWithEmptyName(Element member) {
    BSONObjBuilder wrapper;
    const StringData emptyName;
    // The name passed here replaces the member's own, so a member 7 becomes {"": 7} whatever it
    // was called.
    member.writeElement(&wrapper, &emptyName);
    return wrapper.obj();
}

BSONObj memberAsDocument(Element member) {
    BSONObj wrapped = wrapWithEmptyName(member);
    // embeddedObject() points into wrapped's buffer, which ends with this function, so the value
    // has to be copied out.
    if (member.getType() == Object)
        return wrapped.firstElement().embeddedObject().getOwned();
    return wrapped;
}

std::string idElementText(Element root) {
    return root.findFirstChildNamed("_id").toString();
}

Status createBaseArray(const FieldRef& path, std::size_t idxFound, Element root,
                       Element* elemFound) {
    Element baseArray = root.getDocument().makeElementArray(path.getPart(path.numParts() - 1));
    if (!baseArray.ok())
        return Status(ErrorCode::InternalError, "can't create new base array");

    Element createUnder = elemFound->ok() ? *elemFound : root;
    // For the path a.b.c with a.b found, idxFound is 1 and creation starts at part 2, c, under b.
    // With nothing found, idxFound is ignored and creation starts at part 0 under the root.
    const std::size_t firstMissing = elemFound->ok() ? idxFound + 1 : 0;
    // On failure *elemFound keeps its earlier value.
    Status status = pathsupport::createPathAt(path, firstMissing, createUnder, baseArray);
    if (!status.isOK())
        return status;
    *elemFound = baseArray;
    return Status::OK();
}

Status logArrayOrUnset(LogBuilder* logBuilder, const FieldRef& path, std::size_t idxFound,
                       Element elemFound, StringData opName) {
    if (!pathsupport::wholePathExists(path, idxFound, elemFound))
        return logBuilder->addToUnsets(path.dottedField());

    // The whole dotted path becomes one field name, such as "a.b", not nested documents.
    Element logElement =
        logBuilder->getDocument().makeElementWithNewFieldName(path.dottedField(), elemFound);
    if (!logElement.ok())
        return Status(ErrorCode::InternalError,
                      "Could not append entry to " + opName.toString() + " oplog entry: set '" +
                          path.dottedField().toString() + "' -> " + elemFound.toString());
    return logBuilder->addToSets(logElement);
}

void removeMembers(const std::vector<Element>& members) {
    // Walks the vector, not the sibling links, so a removal does not disturb the loop.
    for (Element member : members)
        static_cast<void>(member.remove());
}

Status logArrayMembers(LogBuilder* logBuilder, const FieldRef& path, Element array,
                       const char* cannotCreateMessage,
                       const std::function<Status(const Status&)>& appendFailure) {
    MutableDocument& logDoc = logBuilder->getDocument();
    Element logArray = logDoc.makeElementArray(path.dottedField());
    if (!logArray.ok())
        return Status(ErrorCode::InternalError, cannotCreateMessage);
    // An empty array skips the loop and is logged as an empty array, not as an unset.
    for (Element member = array.leftChild(); member.ok(); member = member.rightSibling()) {
        Element copy = logDoc.makeElementWithNewFieldName(StringData(), member);
        if (!copy.ok())
            return Status(ErrorCode::InternalError, "could create copy element");
        Status status = logArray.pushBack(copy);
        if (!status.isOK())
            return appendFailure(status);
    }
    return logBuilder->addToSets(logArray);
}

}  // namespace telvo::array_modifier
