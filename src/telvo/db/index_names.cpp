/*
 * Takes an index's type name from its key pattern and sorts names into known and older-format
 * ones; both pattern scans stop at the first String value, which keeps their answers in step.
 */
#include "telvo/db/index_names.h"

#include "telvo/bson/bsonobj.h"

namespace telvo {

std::string IndexTypeNames::pluginNameFor(const BSONObj& keyPattern) {
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.type() == String)
            return e.str();
    }
    return std::string();
}

bool IndexTypeNames::namesBtree(const BSONObj& keyPattern) {
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        // valuestrsize counts the closing NUL, so 1 means an empty string.
        if (e.type() == String)
            return e.valuestrsize() == 1;
    }
    return true;
}

bool IndexTypeNames::isKnownType(StringData name) {
    return isOlderFormatType(name) || name == k2dSphere || name == kText;
}

bool IndexTypeNames::isOlderFormatType(StringData name) {
    return name == kBtree || name == k2d || name == kGeoHaystack || name == kHashed;
}

}  // namespace telvo
