// TelvoVersionRange: a set of program versions named by their version
// texts (such as 1.4.3 or 1.6.0-rc0): one version, which stands for itself
// and every version whose text begins with it, or an inclusive range between
// two versions, to which every version beginning with either end also
// belongs. Versions compare as compareVersionStrings orders them (numbers
// by value, a pre-release "-..." before its release).
//
// BSON forms: a single version is a String element; a range an Array (or
// an embedded document) of exactly two Strings, the ends in either order. A
// list of ranges is an array of these forms.
//
// A plain value, copied freely; one thread at a time per value.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class TelvoVersionRange {
public:
    // Appends the range of each element of array to *ranges, in order;
    // false, with the failing element's message, at the first that does not
    // parse (the ranges before it stay appended). errMsg may be null.
    static bool parseList(const BSONObj& array, std::vector<TelvoVersionRange>* ranges, std::string* errMsg);
    static BSONArray listToArray(const std::vector<TelvoVersionRange>& ranges);

    // Fills this range from element; false with a message otherwise, and
    // the range is then to be discarded. errMsg may be null.
    bool parseElement(const BSONElement& element, std::string* errMsg);
    // The range as the next element of arrayBuilder.
    void appendTo(BSONArrayBuilder* arrayBuilder) const;
    bool contains(StringData version) const;

    // The single version, or the lower end of a range: not empty once
    // parsed, and never above highVersion.
    std::string lowVersion;
    // The upper end of a range; empty for a single version.
    std::string highVersion;
};

// Some range of ranges contains version.
bool versionInRanges(StringData version, const std::vector<TelvoVersionRange>& ranges);

}  // namespace telvo
