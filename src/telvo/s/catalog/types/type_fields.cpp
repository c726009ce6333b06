/*
 * Writes the failure messages and runs the checks on required fields and key ranges. Each failure
 * ends in fail, which returns false, so a caller can return the result directly and gets the first
 * broken rule only.
 */
#include "telvo/s/catalog/types/type_fields.h"

#include "telvo/bson/bsonelement.h"

namespace telvo::catalog_type {

bool fail(std::string* errMsg, const std::string& message) {
    if (errMsg)
        *errMsg = message;
    return false;
}

bool missingField(std::string* errMsg, const std::string& name) {
    return fail(errMsg, "missing " + name + " field");
}

bool allSet(std::initializer_list<Required> fields, std::string* errMsg) {
    for (const Required& field : fields) {
        if (!field.isSet)
            return missingField(errMsg, field.name);
    }
    return true;
}

bool validKeyRange(const BSONObj& min, const BSONObj& max, std::string* errMsg) {
    if (min.nFields() != max.nFields())
        return fail(errMsg, "min and max have a different number of keys");
    BSONObjIterator minIt(min);
    BSONObjIterator maxIt(max);
    while (minIt.hasMore() && maxIt.hasMore()) {
        // The counts are equal by now, so both iterators end together. {a: 1, b: 1} and {b: 2, a:
        // 2} fail at the first position.
        if (minIt.next().fieldNameSlice() != maxIt.next().fieldNameSlice())
            return fail(errMsg, "min and max must have the same set of keys");
    }
    // Equal bounds are refused as well, and so are two empty documents, which compare as 0.
    if (min.woCompare(max, BSONObj(), true) >= 0)
        return fail(errMsg, "max key must be greater than min key");
    return true;
}

}  // namespace telvo::catalog_type
