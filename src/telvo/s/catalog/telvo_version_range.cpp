/*
 * Reads version ranges from BSON, writes them back and tests versions against them. The single and
 * two-ended forms share one type, told apart by whether highVersion is empty, so parsing refuses
 * empty strings and sorts the two ends before writing or matching relies on them. The list
 * functions handle one element at a time through the same element code.
 */
#include "telvo/s/catalog/telvo_version_range.h"

#include <utility>

#include "telvo/foundation/text.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

using catalog_type::fail;

bool TelvoVersionRange::parseList(const BSONObj& array, std::vector<TelvoVersionRange>* ranges,
                                  std::string* errMsg) {
    std::string localMessage;
    std::string* message = errMsg ? errMsg : &localMessage;
    for (BSONObjIterator it(array); it.hasMore();) {
        TelvoVersionRange range;
        if (!range.parseElement(it.next(), message))
            return false;
        ranges->push_back(std::move(range));
    }
    return true;
}

BSONArray TelvoVersionRange::listToArray(const std::vector<TelvoVersionRange>& ranges) {
    BSONArrayBuilder builder;
    for (const TelvoVersionRange& range : ranges)
        range.appendTo(&builder);
    return BSONArray(builder.arr());
}

bool TelvoVersionRange::parseElement(const BSONElement& element, std::string* errMsg) {
    const std::string text = element.toString(true, false);
    if (element.type() == String) {
        // Sets lowVersion alone, so the range should be newly made, with highVersion still empty;
        // parseList makes one per element for this.
        lowVersion = element.str();
        if (lowVersion.empty())
            return fail(errMsg, "cannot parse single empty telvo version (" + text + ")");
        return true;
    }
    if (element.type() != Array && element.type() != Object)
        return fail(errMsg, "wrong type for telvo version range " + text);

    const BSONObj ends = element.embeddedObject();
    // Three ends are refused here too, with the same message as one.
    if (ends.nFields() != 2)
        return fail(errMsg, "not enough fields in telvo version range (" + text + ")");
    BSONObjIterator it(ends);
    const BSONElement low = it.next();
    const BSONElement high = it.next();
    if (low.type() != String || high.type() != String)
        return fail(errMsg, "wrong field type for telvo version range (" + text + ")");
    lowVersion = low.str();
    highVersion = high.str();
    if (lowVersion.empty())
        return fail(errMsg, "cannot parse first empty telvo version (" + text + ")");
    if (highVersion.empty())
        return fail(errMsg, "cannot parse second empty telvo version (" + text + ")");
    // Ends are ordered by value, not as text: ['1.4.10', '1.4.2'] becomes low 1.4.2 and high
    // 1.4.10. The comparisons in contains need this order.
    if (compareVersionStrings(lowVersion, highVersion) > 0)
        std::swap(lowVersion, highVersion);
    return true;
}

void TelvoVersionRange::appendTo(BSONArrayBuilder* arrayBuilder) const {
    if (highVersion.empty()) {
        arrayBuilder->append(lowVersion);
        return;
    }
    BSONArrayBuilder ends(arrayBuilder->subarrayStart());
    ends.append(lowVersion);
    ends.append(highVersion);
    // Closes the nested array before the caller appends its next range to the parent.
    ends.done();
}

bool TelvoVersionRange::contains(StringData version) const {
    if (version.startsWith(lowVersion))
        return true;
    if (highVersion.empty())
        return false;
    // 1.6.1 compares above 1.6, yet belongs to ['1.4', '1.6'] through this prefix test.
    if (version.startsWith(highVersion))
        return true;
    return compareVersionStrings(lowVersion, version) <= 0 && compareVersionStrings(highVersion, version) >= 0;
}

bool versionInRanges(StringData version, const std::vector<TelvoVersionRange>& ranges) {
    for (const TelvoVersionRange& range : ranges) {
        if (range.contains(version))
            return true;
    }
    return false;
}

}  // namespace telvo
