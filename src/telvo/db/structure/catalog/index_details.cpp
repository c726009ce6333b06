/*
 * Answers questions about one index from its stored spec, the object behind info. Nothing is
 * cached: each call reads the spec again, mostly through keyPattern and isIdIndexPattern.
 * hasSameOptions builds on the others to compare the stored options with those of a new spec.
 */
#include "telvo/db/structure/catalog/index_details.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"

namespace telvo {

namespace {

// An absent element compares as undefined, with every other element's rules.
bool sameElement(const BSONElement& a, const BSONElement& b) {
    return a.woCompare(b, true) == 0;
}

}  // namespace

BSONObj IndexDetails::keyPattern() const {
    return info.obj().getObjectField("key");
}

// Positions count from 0 in pattern order: in {a: 1, b: -1}, b is at 1. Whole names are compared,
// so a does not match a field a.b; a name not in the pattern gives -1.
int IndexDetails::keyFieldPosition(StringData name) const {
    int position = 0;
    const BSONObj pattern = keyPattern();
    BSONObjIterator it(pattern);
    while (it.hasMore()) {
        if (it.next().fieldNameSlice() == name)
            return position;
        ++position;
    }
    return -1;
}

bool IndexDetails::dropDups() const {
    const BSONElement e = info.obj().getField("dropDups");
    // Only a boolean true counts; a number such as 1 in the stored spec reads as false.
    return e.type() == Bool && e.boolean();
}

bool IndexDetails::isIdIndexPattern(const BSONObj& pattern) {
    BSONObjIterator it(pattern);
    if (!it.hasMore())
        return false;
    const BSONElement first = it.next();
    if (first.fieldNameSlice() != "_id")
        return false;
    if (!first.isNumber())
        return false;
    const int direction = first.numberInt();
    // {_id: 1} and {_id: -1} qualify, while {_id: 1, a: 1} fails because a field follows.
    return (direction == 1 || direction == -1) && !it.hasMore();
}

bool IndexDetails::isIdIndex() const {
    return isIdIndexPattern(keyPattern());
}

// An index on _id is unique even when its spec does not say so.
bool IndexDetails::unique() const {
    return info.obj().getField("unique").trueValue() || isIdIndex();
}

bool IndexDetails::hasSameOptions(const BSONObj& newSpec) const {
    const BSONObj spec = info.obj();
    if (dropDups() != newSpec.getField("dropDups").trueValue())
        return false;
    if (spec.getField("sparse").trueValue() != newSpec.getField("sparse").trueValue())
        return false;
    // Uniqueness is not compared for an _id index: unique() is true there, and a new spec that
    // leaves the option out would otherwise seem to differ.
    if (!isIdIndex() && unique() != newSpec.getField("unique").trueValue())
        return false;
    return sameElement(spec.getField("expireAfterSeconds"), newSpec.getField("expireAfterSeconds"));
}

}  // namespace telvo
