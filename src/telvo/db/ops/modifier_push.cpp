/*
 * Adds values to an array inside a document and describes the change for the log. init runs first:
 * it validates the update and keeps views of its values along with the parsed clauses. Each
 * document then goes through prepare, apply and log, in that order. prepare finds the target and
 * refuses a non-array, apply inserts, sorts and trims, and log reports the outcome. These three
 * share PreparedState, which prepare replaces for each document, apply completes with the array
 * and its earlier size, and log reads.
 */
#include "telvo/db/ops/modifier_push.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/array_modifier_support.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

namespace {

// Exact as a double, while the largest signed 64-bit value, one lower, is not. Comparing against
// this constant therefore involves no rounding.
constexpr double kTwoToThe63 = 9223372036854775808.0;

Status badValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// parseSlice and parsePosition call this before clampedInt64, which must never see NaN: it would
// pass both range checks there and reach an undefined cast.
bool isFractional(double value) {
    return value - std::trunc(value) != 0;  // NaN and the infinities too
}

// Compared as a double, so NumberInt and NumberLong 1 and -1 qualify.
bool isUnitDirection(const BSONElement& element) {
    if (!element.isNumber())
        return false;
    const double direction = element.numberDouble();
    return direction == 1.0 || direction == -1.0;
}

// A whole number as a signed 64-bit integer, doubles outside the range
// clamped to its ends rather than converted with undefined behaviour.
std::int64_t clampedInt64(const BSONElement& number) {
    if (number.type() != NumberDouble)
        return number.numberLong();
    const double value = number.numberDouble();
    // The two bounds differ on purpose: 2^63 is one above the largest result and must be clamped,
    // while -2^63 is itself the smallest result and can be cast.
    if (value >= kTwoToThe63)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -kTwoToThe63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The absolute value of a 64-bit integer, defined for its smallest value too.
std::uint64_t magnitude(std::int64_t value) {
    // Adding 1 before negating avoids signed overflow. For -9223372036854775808 the negation
    // yields 9223372036854775807, and the unsigned + 1 makes it 9223372036854775808.
    return value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1
                     : static_cast<std::uint64_t>(value);
}

// Decides whether an object argument is a set of clauses or a plain value. Without $each, even an
// object with a field such as $slice is taken by init as the value to push.
bool hasEachClause(const BSONElement& modExpr) {
    BSONObjIterator fields(modExpr.embeddedObject());
    while (fields.hasMore())
        if (fields.next().fieldNameSlice() == "$each")
            return true;
    return false;
}

struct EachClauses {
    BSONElement eachArray;
    BSONElement slice;
    BSONElement sort;
    BSONElement position;
};

// Sorts the clauses into their slots in any order and checks the type of $each only; the values of
// the others are checked later by init. A clause that is absent leaves its slot at eoo, which is
// how init knows to skip it.
Status parseEachClauses(const BSONElement& modExpr, EachClauses* clauses) {
    const BSONObj clauseDoc = modExpr.embeddedObject();
    clauses->eachArray = clauseDoc.getField("$each");
    if (clauses->eachArray.type() != Array)
        return badValue(std::string("The argument to $each in $push must be an array but it was "
                                    "of type ") +
                        typeName(clauses->eachArray.type()));

    struct NamedClause {
        const char* name;
        BSONElement* slot;
        const char* repeatedMessage;
    };
    const NamedClause named[] = {
        {"$slice", &clauses->slice, "Only one $slice clause is supported."},
        {"$sort", &clauses->sort, "Only one $sort clause is supported."},
        {"$position", &clauses->position, "Only one $position clause is supported."},
    };

    // $each needs its own counter because getField has already filled eachArray. For the other
    // clauses a filled slot is enough to reveal a repeat.
    std::size_t eachCount = 0;
    BSONObjIterator fields(clauseDoc);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        const StringData name = field.fieldNameSlice();
        if (name == "$each") {
            if (++eachCount > 1)
                return badValue("Only one $each clause is supported.");
            continue;
        }
        const NamedClause* clause =
            std::find_if(std::begin(named), std::end(named),
                         [&](const NamedClause& c) { return name == c.name; });
        if (clause == std::end(named))
            return badValue("Unrecognized clause in $push: " + name.toString());
        if (!clause->slot->eoo())
            return badValue(clause->repeatedMessage);
        *clause->slot = field;
    }
    return Status::OK();
}

Status parseSlice(const BSONElement& sliceElem, std::int64_t* slice) {
    if (!sliceElem.isNumber())
        return badValue(std::string("The value for $slice must be a numeric value not a ") +
                        typeName(sliceElem.type()));
    // Must come before the clamp, which would cut 1.5 to 1 and hide the error. Whole values beyond
    // 64 bits are accepted: 1e30 becomes the largest integer, which acts as no limit.
    if (isFractional(sliceElem.numberDouble()))
        return badValue("The $slice value in $push cannot be fractional");
    *slice = clampedInt64(sliceElem);
    return Status::OK();
}

// Zero is accepted and means the front of the array. Unlike $slice, a double beyond the 64-bit
// range is refused instead of clamped.
Status parsePosition(const BSONElement& positionElem, std::uint64_t* position) {
    if (!positionElem.isNumber())
        return badValue(std::string("The value for $position must be a positive numeric value "
                                    "not a ") +
                        typeName(positionElem.type()));
    const double value = positionElem.numberDouble();
    if (isFractional(value))
        return badValue("The $position value in $push cannot be fractional");
    // Integer types already fit in 64 bits, so these range checks concern doubles alone. They must
    // precede clampedInt64, which would turn 1e19 into a valid index.
    if (positionElem.type() == NumberDouble) {
        if (value > kTwoToThe63)
            return badValue("The $position value in $push is too large a number.");
        if (value < -kTwoToThe63)
            return badValue("The $position value in $push is too small a number.");
        // 2^63 passes the check for too large but is still one more than an int64 holds, so it is
        // refused here, with the same message as a negative value.
        if (value == kTwoToThe63)
            return badValue("The $position value in $push must be positive.");
    }
    const std::int64_t asInteger = clampedInt64(positionElem);
    if (asInteger < 0)
        return badValue("The $position value in $push must be positive.");
    *position = static_cast<std::uint64_t>(asInteger);
    return Status::OK();
}

// Accepts 1 or -1 to order whole members, or an object of field paths to order by those fields.
// The comparator receives a pattern that owns its data in both forms, so it does not depend on the
// update document.
Status parseSort(const BSONElement& sortElem, SortPatternComparator* comparator) {
    const char* const notUnit = "The $sort element value must be either 1 or -1";
    if (sortElem.isNumber()) {
        if (!isUnitDirection(sortElem))
            return badValue(notUnit);
        BSONObjBuilder pattern;
        // The empty field name is the marker that makes SortPatternComparator compare whole
        // values. An object pattern cannot produce it, since an empty field name is refused below.
        pattern.append("", sortElem.numberDouble());
        *comparator = SortPatternComparator(pattern.obj());
        return Status::OK();
    }
    if (sortElem.type() != Object)
        return badValue(
            "The $sort is invalid: use 1/-1 to sort the whole element, or {field:1/-1} to sort "
            "embedded fields");

    const BSONObj pattern = sortElem.embeddedObject();
    if (pattern.isEmpty())
        return badValue("The $sort pattern is empty when it should be a set of fields.");
    BSONObjIterator fields(pattern);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        if (!isUnitDirection(field))
            return badValue(notUnit);
        FieldRef sortPath(field.fieldNameSlice());
        if (sortPath.numParts() == 0)
            return badValue("The $sort field cannot be empty");
        // Every part is checked, so 'a..b', whose middle part is empty, is refused, as is a path
        // with a leading or trailing dot.
        for (std::size_t i = 0; i < sortPath.numParts(); ++i)
            if (sortPath.getPart(i).empty())
                return badValue("The $sort field is a dotted field but has an empty part: " +
                                field.fieldNameSlice().toString());
    }
    *comparator = SortPatternComparator(pattern.getOwned());
    return Status::OK();
}

// size is the array's member count before the insertion; index all bits set
// appends.
Status insertAtPosition(Element array, std::size_t size, std::uint64_t index, Element element) {
    // On an empty array any index lands at the front. Otherwise the new element goes right of
    // child index - 1: with size 2 and index 1 it follows child 0. An index of size or more
    // appends.
    if (size == 0 || index == 0)
        return array.pushFront(element);
    if (index < size)
        return array.findNthChild(static_cast<std::size_t>(index - 1)).addSiblingRight(element);
    return array.pushBack(element);
}

// Gathers the members before moving any, as removal would disturb the walk over siblings. Moving
// each one to the end in sorted order leaves the array sorted: [3, 1, 2] becomes [3, 2, 1], [3, 1,
// 2], then [1, 2, 3]. Members that compare equal may change their relative order, because
// std::sort is not stable.
void sortMembers(Element array, const SortPatternComparator& comparator) {
    std::vector<Element> members;
    for (Element member = array.leftChild(); member.ok(); member = member.rightSibling())
        members.push_back(member);
    std::sort(members.begin(), members.end(), comparator);
    for (Element member : members) {
        static_cast<void>(member.remove());
        static_cast<void>(array.pushBack(member));
    }
}

}  // namespace

SortPatternComparator::SortPatternComparator(const BSONObj& sortPattern) : pattern(sortPattern) {
    BSONObjIterator fields(pattern);
    // The member defaults to true, so it has to be cleared before the scan for an empty field
    // name.
    wholeValue = false;
    while (fields.hasMore())
        if (fields.next().fieldNameSlice().empty())
            wholeValue = true;
}

bool SortPatternComparator::operator()(Element lhs, Element rhs) const {
    if (wholeValue) {
        const int comparison = lhs.compareWithElement(rhs, false);
        // Descending order tests for > 0 instead of negating the ascending result. Equal members
        // thus give false both ways, as std::sort requires.
        return pattern.firstElement().numberDouble() < 0 ? comparison > 0 : comparison < 0;
    }
    const BSONObj lhsKey = array_modifier::memberAsDocument(lhs).extractFields(pattern, true);
    const BSONObj rhsKey = array_modifier::memberAsDocument(rhs).extractFields(pattern, true);
    return lhsKey.woCompare(rhsKey, pattern, true) < 0;
}

// What prepare, apply and log know about one document. It refers to the document without owning
// it, so the document must stay alive until the last of these calls.
struct ModifierPush::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    std::size_t oldSize = 0;
};

ModifierPush::ModifierPush(ModifierPushMode pushMode) : _pushMode(pushMode) {}

ModifierPush::~ModifierPush() = default;

// Checks the path first, then the shape of the argument, then $slice, $position and $sort in that
// fixed order, which decides the error reported when several are wrong. The flags and values are
// only set, never reset, so a modifier is initialized once.
Status ModifierPush::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;

    EachClauses clauses;
    switch (modExpr.type()) {
    case Object:
        if (_pushMode == PUSH_ALL)
            return badValue(
                "$pushAll requires an array of values but was given an embedded document.");
        _eachMode = hasEachClause(modExpr);
        if (!_eachMode) {
            _value = modExpr;
            break;
        }
        status = parseEachClauses(modExpr, &clauses);
        if (!status.isOK())
            return status;
        _eachArray = clauses.eachArray;
        break;
    case Array:
        // $pushAll reuses the $each path with the argument itself as the array, while $push takes
        // the same array as one value: [3, 4] pushed onto [1, 2] gives [1, 2, [3, 4]].
        if (_pushMode == PUSH_ALL) {
            _eachMode = true;
            _eachArray = modExpr;
        } else {
            _value = modExpr;
        }
        break;
    default:
        if (_pushMode == PUSH_ALL)
            return badValue(std::string("$pushAll requires an array of values but was given an ") +
                            typeName(modExpr.type()));
        _value = modExpr;
        break;
    }

    // The clauses are all eoo unless $each was parsed, so the other forms skip these blocks and
    // keep the defaults: append, no sort, no slice.
    if (!clauses.slice.eoo()) {
        status = parseSlice(clauses.slice, &_slice);
        if (!status.isOK())
            return status;
        _hasSlice = true;
    }
    if (!clauses.position.eoo()) {
        status = parsePosition(clauses.position, &_position);
        if (!status.isOK())
            return status;
    }
    if (!clauses.sort.eoo()) {
        status = parseSort(clauses.sort, &_sortComparator);
        if (!status.isOK())
            return status;
        _hasSort = true;
    }
    return Status::OK();
}

Status ModifierPush::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    Status status = pathsupport::findTarget(&_fieldRef, _posDollar, matchedField, root,
                                               &state.idxFound, &state.elemFound);
    // Set before the status check, so the caller has the path even when the lookup fails.
    execInfo->fieldRef[0] = &_fieldRef;
    if (!status.isOK())
        return status;

    // Only an existing target can have the wrong type. A path that is missing in whole or in part
    // passes here, and apply creates the rest.
    if (pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound) &&
        state.elemFound.getType() != Array)
        return badValue("The field '" + _fieldRef.dottedField().toString() + "'" +
                        " must be an array but is of type " + typeName(state.elemFound.getType()) +
                        " in document {" + array_modifier::idElementText(root) + "}");
    return Status::OK();
}

Status ModifierPush::apply() const {
    PreparedState& state = *_preparedState;
    // After this block elemFound is the target array, whether found or just created, and log
    // relies on that.
    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        Status status = array_modifier::createBaseArray(_fieldRef, state.idxFound, state.doc.root(),
                                                        &state.elemFound);
        if (!status.isOK())
            return status;
    }
    Element array = state.elemFound;
    // Taken before any insertion, because insertAtPosition needs the earlier size and log derives
    // the indexes of appended members from it. A newly created array counts as 0.
    state.oldSize = array.countChildren();

    if (!_eachMode && _pushMode == PUSH_NORMAL) {
        Element copy = state.doc.makeElementWithNewFieldName(StringData(), _value);
        if (!copy.ok())
            return Status(ErrorCode::InternalError, "can't wrap element being $push-ed");
        return insertAtPosition(array, state.oldSize, _position, copy);
    }

    Element previous;
    BSONObjIterator values(_eachArray.embeddedObject());
    while (values.hasMore()) {
        Element copy = state.doc.makeElementWithNewFieldName(StringData(), values.next());
        if (!copy.ok())
            return Status(ErrorCode::InternalError, "can't wrap element being $push-ed");
        // Only the first value uses the position; each later one follows its predecessor, which
        // keeps their order. $each [3, 4] at position 1 of [1, 2] gives [1, 3, 4, 2], where
        // reusing the position would give [1, 4, 3, 2].
        Status status = previous.ok() ? previous.addSiblingRight(copy)
                                      : insertAtPosition(array, state.oldSize, _position, copy);
        if (!status.isOK())
            return status;
        previous = copy;
    }
    // Reached with an empty $each as well, so {$each: [], $slice: 0} still empties the array.
    return applySliceAndSort(array);
}

// Sorting comes first, so the slice keeps the first or last members of the sorted array, new
// values included.
Status ModifierPush::applySliceAndSort(Element array) const {
    if (_hasSort)
        sortMembers(array, _sortComparator);
    if (!_hasSlice)
        return Status::OK();

    if (_slice == 0) {
        while (array.rightChild().ok())
            if (!array.rightChild().remove().isOK())
                break;
        return Status::OK();
    }
    const std::uint64_t keep = magnitude(_slice);
    const std::size_t count = array.countChildren();
    // Also guards the subtraction below against wrapping, and ensures that keep fits in size_t
    // there.
    if (count <= keep)
        return Status::OK();
    std::size_t toRemove = count - static_cast<std::size_t>(keep);
    // A positive slice trims from the right, a negative one from the left. For [1, 2, 3, 4] and
    // -2, two members go, 1 and then 2, leaving [3, 4].
    Element member = _slice > 0 ? array.rightChild() : array.leftChild();
    while (toRemove-- > 0) {
        // Fetched before the removal, since a detached member no longer leads to its siblings.
        Element next = _slice > 0 ? member.leftSibling() : member.rightSibling();
        Status status = member.remove();
        if (!status.isOK())
            return status;
        member = next;
    }
    return Status::OK();
}

Status ModifierPush::log(LogBuilder* logBuilder) const {
    const PreparedState& state = *_preparedState;
    const std::string path = _fieldRef.dottedField().toString();
    // Appended members can be logged one by one only if the earlier ones kept their places. A
    // sort, a slice clause (even one that trims nothing), an insertion before the end or an array
    // that was empty or missing makes log write the whole array.
    if (!_hasSlice && !_hasSort && state.oldSize > 0 && _position >= state.oldSize) {
        if (!_eachMode && _pushMode == PUSH_NORMAL)
            return logBuilder->addToSetsWithNewFieldName(path + "." + std::to_string(state.oldSize),
                                                         _value);
        // Indexes continue from the old size, not from $position: with size 2 and position 5 the
        // first value is logged as 'a.2'. An empty $each logs nothing.
        std::size_t position = state.oldSize;
        BSONObjIterator values(_eachArray.embeddedObject());
        while (values.hasMore()) {
            Status status = logBuilder->addToSetsWithNewFieldName(
                path + "." + std::to_string(position++), values.next());
            if (!status.isOK())
                return status;
        }
        return Status::OK();
    }
    return logBuilder->addToSetsWithNewFieldName(path, state.elemFound);
}

}  // namespace telvo
