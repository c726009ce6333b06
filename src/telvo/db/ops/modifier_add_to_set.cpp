/*
 * Appends to an array field those values it does not hold yet. init copies the distinct values
 * into the modifier's own document; prepare finds the target in one document and picks the values
 * to add; apply appends copies of them, and log writes the array as it then stands. What prepare
 * finds is kept in a state object that apply and log read without a check, so prepare must succeed
 * before either. One init serves many documents, since each prepare starts a new state and the
 * values are never moved out.
 */
#include "telvo/db/ops/modifier_add_to_set.h"

#include <algorithm>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/db/ops/array_modifier_support.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

namespace {

// Removes every member equal to an earlier one; the survivors keep their order.
void removeDuplicateMembers(Element values) {
    // The handles are collected first because the sort orders only this vector, not the array
    // itself. Removing members from the array then leaves the survivors in argument order.
    std::vector<Element> members;
    for (Element member = values.leftChild(); member.ok(); member = member.rightSibling())
        members.push_back(member);
    // Stable, so the first member of a run of equal values in argument order
    // is the one kept.
    std::stable_sort(members.begin(), members.end(), [](Element lhs, Element rhs) {
        // Passing false leaves the members' own names out of the comparison; array members are
        // named by position, so equal values would otherwise differ.
        return lhs.compareWithElement(rhs, false) < 0;
    });
    // Each pass starts with runStart on the first member of a run and removes the equal ones after
    // it. The inner loop stops on the first member of the next run, and the ++i of the outer loop
    // steps past it, so that it becomes the new runStart. For [3, 1, 3, 4] the sorted order is 1,
    // 3, 3, 4: the second 3 is removed and 3, 1, 4 remain.
    for (std::size_t i = 1; i < members.size(); ++i) {
        std::size_t runStart = i - 1;
        while (i < members.size() && members[runStart].compareWithElement(members[i], false) == 0)
            static_cast<void>(members[i++].remove());
    }
}

bool arrayHoldsValue(Element array, Element value) {
    for (Element member = array.leftChild(); member.ok(); member = member.rightSibling())
        if (member.compareWithElement(value, false) == 0)
            return true;
    return false;
}

}  // namespace

// What one prepare found, for the apply and log that follow. It refers to the target document and
// holds handles into it, so that document must outlive their use.
struct ModifierAddToSet::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    // Set when the array is missing or empty: no comparison is needed and all of _values go in, so
    // elementsToAdd stays empty.
    bool addAll = false;
    // Handles into the modifier's value document, not into the target.
    std::vector<Element> elementsToAdd;
    bool noOp = false;
};

ModifierAddToSet::ModifierAddToSet() = default;

ModifierAddToSet::~ModifierAddToSet() = default;

Status ModifierAddToSet::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;

    // Only the first field decides. {$each: [1], b: 2} adds 1 and ignores b, while {b: 2, $each:
    // [1]} is taken as a single value and then refused below for its $ name.
    const BSONElement each =
        modExpr.type() == Object ? modExpr.embeddedObject().firstElement() : BSONElement();
    if (!each.eoo() && each.fieldNameSlice() == "$each") {
        if (each.type() != Array)
            return Status(ErrorCode::BadValue,
                          std::string("The argument to $each in $addToSet must be an array but "
                                      "it was of type ") +
                              typeName(each.type()));
        status = _valueDoc.root().appendElement(each);
        if (!status.isOK())
            return status;
        _values = _valueDoc.root().leftChild();
        removeDuplicateMembers(_values);
    } else {
        // A single value is wrapped in an array of one, so the later steps have one form to deal
        // with. An array given without $each is such a value: [1, 2] is added as one member.
        Element eachArray = _valueDoc.makeElementArray("$each");
        if (!eachArray.ok())
            return Status(ErrorCode::InternalError, "can't create the values of $addToSet");
        status = eachArray.appendElement(modExpr);
        if (!status.isOK())
            return status;
        status = _valueDoc.root().pushBack(eachArray);
        if (!status.isOK())
            return status;
        _values = eachArray;
    }

    // Only objects and arrays can carry field names, so scalars are skipped. The check comes after
    // both branches and thus covers single values and $each members alike.
    for (Element value = _values.leftChild(); value.ok(); value = value.rightSibling()) {
        if (value.getType() != Object && value.getType() != Array)
            continue;
        const BSONObj wrapped = array_modifier::wrapWithEmptyName(value);
        status = wrapped.firstElement().embeddedObject().okForStorage(false, true);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status ModifierAddToSet::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    Status status = pathsupport::findTarget(&_fieldRef, _posDollar, matchedField, root,
                                               &state.idxFound, &state.elemFound);
    if (!status.isOK())
        return status;

    execInfo->fieldRef[0] = &_fieldRef;

    // With part of the path missing, elemFound is not the array but at most a parent of it, so
    // this test must come before the type check.
    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        state.addAll = true;
        return Status::OK();
    }

    if (state.elemFound.getType() != Array)
        return Status(ErrorCode::BadValue,
                      "Cannot apply $addToSet to a non-array field. Field named '" +
                          state.elemFound.getFieldName().toString() + "' has a non-array type " +
                          typeName(state.elemFound.getType()) + " in the document " +
                          array_modifier::idElementText(root));

    if (!state.elemFound.hasChildren()) {
        state.addAll = true;
        return Status::OK();
    }

    // The values are distinct among themselves since init, so comparing each with the array's
    // present members is enough.
    for (Element value = _values.leftChild(); value.ok(); value = value.rightSibling())
        if (!arrayHoldsValue(state.elemFound, value))
            state.elementsToAdd.push_back(value);

    if (state.elementsToAdd.empty()) {
        state.noOp = true;
        execInfo->noOp = true;
    }
    return Status::OK();
}

Status ModifierAddToSet::apply() const {
    PreparedState& state = *_preparedState;
    // Creating the array also stores its handle in elemFound, which the loop below and log both
    // use. For a missing field, log therefore depends on apply having run.
    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        Status status = array_modifier::createBaseArray(_fieldRef, state.idxFound, state.doc.root(),
                                                        &state.elemFound);
        if (!status.isOK())
            return status;
    }

    std::vector<Element> allValues;
    if (state.addAll)
        for (Element value = _values.leftChild(); value.ok(); value = value.rightSibling())
            allValues.push_back(value);
    for (Element value : state.addAll ? allValues : state.elementsToAdd) {
        // A single value is held under the modifier's path (a dotted one for
        // a nested target): the array member gets a name of its own.
        Element copy = state.doc.makeElementWithNewFieldName(StringData(), value);
        if (!copy.ok())
            return Status(ErrorCode::InternalError, "can't create the value to add");
        Status status = state.elemFound.pushBack(copy);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// Logs the whole array from elemFound, not just the added values. After a no-op that is the array
// as it was found.
Status ModifierAddToSet::log(LogBuilder* logBuilder) const {
    return array_modifier::logArrayMembers(
        logBuilder, _fieldRef, _preparedState->elemFound, "cannot create details for $addToSet mod",
        [](const Status& cause) {
            return Status(ErrorCode::BadValue,
                          "Could not append entry for $addToSet oplog entry.Underlying cause: " +
                              cause.toString());
        });
}

}  // namespace telvo
