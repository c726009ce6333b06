/*
 * Turns a dotted update path into a place in an editable document. parseModifierPath prepares the
 * path from a field name; findTarget then puts the matched position into it and looks for the
 * deepest element that already exists. The pair idxFound and elemFound carries that answer on:
 * wholePathExists reads it as "nothing to create", and createPathAt builds what is missing,
 * starting at the part after idxFound, or at part 0 under the root when nothing was found.
 */
#include "telvo/db/ops/path_support.h"

#include <limits>
#include <string>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"

namespace telvo {
namespace pathsupport {

namespace {

// An element with an empty field name that holds child: how a new object
// joins an array.
Status appendWrapped(Element array, Element child) {
    Element wrapper = array.getDocument().makeElementObject(StringData());
    if (!wrapper.ok())
        return Status(ErrorCode::InternalError, "cannot create item on array");
    Status status = wrapper.pushBack(child);
    if (!status.isOK())
        return status;
    // The wrapper joins the array only once it holds child, so a failed push of child leaves the
    // array unchanged.
    return array.pushBack(wrapper);
}

}  // namespace

Status isUpdatable(const FieldRef& path) {
    const std::size_t numParts = path.numParts();
    if (numParts == 0)
        return Status(ErrorCode::EmptyFieldName, "An empty update path is not valid.");
    for (std::size_t i = 0; i != numParts; ++i) {
        if (path.getPart(i).empty()) {
            return Status(ErrorCode::EmptyFieldName,
                          "The update path '" + path.dottedField().toString() +
                              "' contains an empty field name, which is not allowed.");
        }
    }
    return Status::OK();
}

bool isPositional(const FieldRef& path, std::size_t* firstIndex, std::size_t* count) {
    std::size_t dollarCount = 0;
    for (std::size_t i = 0; i != path.numParts(); ++i) {
        // The comparison is exact: "$b" is an ordinary name. For "a.$.b.$" firstIndex becomes 1
        // and the count 2.
        if (path.getPart(i) == "$") {
            if (dollarCount == 0)
                *firstIndex = i;
            ++dollarCount;
        }
    }
    if (count)
        *count = dollarCount;
    return dollarCount > 0;
}

bool isNumeric(StringData text, std::size_t* value) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t result = 0;
    for (std::size_t i = 0; i != text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        // With a 64-bit maximum of 18446744073709551615, the prefix 1844674407370955161 may still
        // take the digit 5, since (max - 5) / 10 equals it; for the digit 6 the quotient is one
        // smaller and the text is refused. *value is written only after the loop, so a refused
        // text leaves it alone.
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // A value past 64 bits must not wrap into a small array position.
        if (result > (kMax - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

Status findLongestPrefix(const FieldRef& path, Element root, std::size_t* idxFound,
                         Element* elemFound) {
    const std::size_t numParts = path.numParts();
    // An empty root gives the same code as a missing first part, so findTarget can treat both as
    // "nothing found". Neither return writes the output arguments.
    if (!root.hasChildren() || numParts == 0)
        return Status(ErrorCode::NonExistentPath, "either the document or the path are empty");

    Element curr = root;
    Element prev = root;
    std::size_t i = 0;
    bool viable = true;
    for (; i != numParts; ++i) {
        // prev keeps the element the step starts from: when the step fails, it is the deepest one
        // that exists.
        prev = curr;
        const StringData part = path.getPart(i);
        const BSONType type = curr.getType();
        if (type == Object) {
            curr = curr.findFirstChildNamed(part);
        } else if (type == Array) {
            // The position is compared by value, so "01" reaches the same child as "1".
            std::size_t position = 0;
            if (isNumeric(part, &position)) {
                curr = curr.findNthChild(position);
            } else {
                viable = false;
            }
        } else {
            viable = false;
        }
        if (!viable || !curr.ok())
            break;
    }

    // i counts the parts that were resolved. With none resolved, the i - 1 below would wrap
    // around, so this return has to come first.
    if (i == 0)
        return Status(ErrorCode::NonExistentPath, "cannot find path in the document");

    // For a.b.c in {a: {b: 1}} the parts a and b resolve and the step for c meets a number: i is
    // 2, idxFound 1 and elemFound b. The message names the part that blocks the way, b, and not c.
    if (!viable) {
        *idxFound = i - 1;
        *elemFound = prev;
        return Status(ErrorCode::PathNotViable,
                      "cannot use the part (" + path.getPart(*idxFound).toString() + " of " +
                          path.dottedField().toString() + ") to traverse the element ({" +
                          prev.toString() + "})");
    }
    // curr is an element here only when all parts were resolved. Otherwise a child was missing
    // under an element that could hold it, which is also OK: a.x in {a: {b: 1}} gives index 0 and
    // a. Callers tell the two apart by idxFound.
    if (curr.ok()) {
        *idxFound = i - 1;
        *elemFound = curr;
        return Status::OK();
    }
    *idxFound = i - 1;
    *elemFound = prev;
    return Status::OK();
}

Status padArrayTo(Element toPad, std::size_t minSize) {
    // The limit is checked before the first append, so a refusal leaves the array as it was.
    if (minSize > kMaxPaddingAllowed) {
        return Status(ErrorCode::CannotBackfillArray,
                      "can't backfill array to larger than " +
                          std::to_string(kMaxPaddingAllowed) + " elements");
    }
    std::size_t size = toPad.countChildren();
    for (; size < minSize; ++size) {
        Status status = toPad.appendNull(StringData());
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status createPathAt(const FieldRef& path, std::size_t idxFirst, Element elemFound,
                    Element elemToSet) {
    const std::size_t numParts = path.numParts();
    if (idxFirst >= numParts)
        return Status(ErrorCode::BadValue, "index larger than path size");

    MutableDocument& doc = elemFound.getDocument();
    Element curr = elemFound;
    std::size_t i = idxFirst;
    bool wrapNext = false;

    // Padding to position makes the next push land exactly there: for a.2 in an empty array two
    // nulls go in and the new item is the third. This relies on the array having no child at that
    // position yet, as findLongestPrefix reports it; in a longer array the push would land at the
    // end.
    if (curr.getType() == Array) {
        std::size_t position = 0;
        if (!isNumeric(path.getPart(i), &position))
            return Status(ErrorCode::InvalidPath, "Array require numeric fields");
        Status status = padArrayTo(curr, position);
        if (!status.isOK())
            return status;
        // The numeric part is used up by the position. If parts remain, the new item must be an
        // object holding the next one: a.2.b.c wraps b in the loop below, while a.1.b skips the
        // loop and wraps elemToSet in the last line.
        ++i;
        wrapNext = i < numParts;
    }

    // The last part is left to elemToSet. Every container created here is an object, so a numeric
    // part below a new element becomes a field name and not an array position.
    for (; i + 1 < numParts; ++i) {
        Element created = doc.makeElementObject(path.getPart(i));
        if (!created.ok())
            return Status(ErrorCode::InternalError, "cannot create path");
        Status status = wrapNext ? appendWrapped(curr, created) : curr.pushBack(created);
        if (!status.isOK())
            return status;
        wrapNext = false;
        curr = created;
    }

    return wrapNext ? appendWrapped(curr, elemToSet) : curr.pushBack(elemToSet);
}

Status parseModifierPath(const BSONElement& modExpr, FieldRef* path, std::size_t* posDollar,
                         bool* positional) {
    path->parse(modExpr.fieldNameSlice());
    Status status = isUpdatable(*path);
    if (!status.isOK())
        return status;

    std::size_t dollarCount = 0;
    *posDollar = 0;
    // isPositional leaves the index alone when there is no "$", hence the 0 set before it. A path
    // that starts with "$" also yields 0, and only *positional tells it from a path without one.
    isPositional(*path, posDollar, &dollarCount);
    if (positional)
        *positional = dollarCount > 0;
    if (dollarCount > 1) {
        return Status(ErrorCode::BadValue,
                      "Too many positional (i.e. '$') elements found in path '" +
                          path->dottedField().toString() + "'");
    }
    return Status::OK();
}

Status substitutePositional(FieldRef* path, std::size_t posDollar, StringData matchedField) {
    if (posDollar == 0)
        return Status::OK();
    if (matchedField.empty()) {
        // The path may still hold the position an earlier document matched:
        // the message shows the path as the update wrote it.
        std::string unexpanded;
        for (std::size_t i = 0; i < path->numParts(); ++i) {
            if (i > 0)
                unexpanded += '.';
            unexpanded += i == posDollar ? std::string("$") : path->getPart(i).toString();
        }
        return Status(ErrorCode::BadValue,
                      "The positional operator did not find the match needed from the query. "
                      "Unexpanded update: " +
                          unexpanded);
    }
    // The position stays in *path. The next document's call overwrites the same part, so a.3.b can
    // become a.5.b without parsing again.
    path->setPart(posDollar, matchedField);
    return Status::OK();
}

Status findTarget(FieldRef* path, std::size_t posDollar, StringData matchedField, Element root,
                  std::size_t* idxFound, Element* elemFound) {
    Status status = substitutePositional(path, posDollar, matchedField);
    if (!status.isOK())
        return status;
    if (path->numParts() == 1 && root.getType() == Object) {
        // What the longest prefix comes to for one part under an object: its
        // first child of that name, or nothing found.
        *idxFound = 0;
        *elemFound = root.findFirstChildNamed(path->getPart(0));
        return Status::OK();
    }
    status = findLongestPrefix(*path, root, idxFound, elemFound);
    // Only this code is turned into success. PathNotViable goes back to the caller with the index
    // and element the search stored.
    if (status.code() == ErrorCode::NonExistentPath) {
        *idxFound = 0;
        *elemFound = Element();
        return Status::OK();
    }
    return status;
}

bool wholePathExists(const FieldRef& path, std::size_t idxFound, Element elemFound) {
    // The element has to be checked as well: for a missing one-part path findTarget reports index
    // 0, which is also the index of the last part.
    return elemFound.ok() && idxFound == path.numParts() - 1;
}

}  // namespace pathsupport
}  // namespace telvo
