/*
 * Turns documents into the keys of a flat geo index. The constructor checks the key pattern and
 * the spec once and fixes the settings that extraction reads. getKeys and getLocations both run
 * extractKeys, which walks the values found at the geo path, splits each into locations, and
 * builds keys, collects locations or does both, depending on which output pointer is given.
 * Storing the keys in the tree is left to the base class, which calls getKeys.
 */
#include "telvo/db/index/2d_access_method.h"

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index_names.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// A location is one pair when its first element is a number; otherwise it
// is a list of locations.
bool isSingleLocation(const BSONObj& value) {
    // [ 10, 20 ] and { lng: 1, lat: 2 } start with a number and are one location; [ [ 1, 2 ], [ 3,
    // 4 ] ] and { home: [ 1, 2 ] } do not and are lists.
    return value.firstElement().isNumber();
}

}  // namespace

TwoDAccessMethod::TwoDAccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {
    BSONObjIterator it(_descriptor->keyPattern());
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.type() == String && StringData(e.str()) == IndexTypeNames::k2d) {
            uassert(16800, "can't have 2 geo fields", _params.geoField.empty());
            // Fields are met in pattern order, so an entry already in otherFields means that some
            // field came before this one: { a: 1, loc: "2d" } fails here.
            uassert(16801, "2d has to be first in index", _params.otherFields.empty());
            _params.geoField = e.fieldName();
            continue;
        }
        _params.otherFields.emplace_back(e.fieldName(), e.isNumber() ? e.numberInt() : 1);
    }
    uassert(16802, "no geo field specified", !_params.geoField.empty());

    // Besides the precision, an interval whose max is not above its min is
    // refused here: it would scale every coordinate to an infinite or
    // negative hash value and fail each insert on an internal check.
    const StatusWith<GeoHashConverter::Parameters> parsed =
        GeoHashConverter::parseParameters(_descriptor->infoObj());
    uassertStatusOK(parsed.getStatus());
    _params.converter = std::make_shared<const GeoHashConverter>(parsed.getValue());

    BSONObjBuilder null;
    null.appendNull("");
    _nullObj = null.obj();
    // The element is a view into _nullObj's bytes, which is why the object is kept as a member
    // beside it.
    _nullKeyElement = _nullObj.firstElement();
}

TwoDAccessMethod::~TwoDAccessMethod() = default;

void TwoDAccessMethod::getKeys(const BSONObj& obj, KeySet* keys) {
    extractKeys(obj, keys, nullptr);
}

void TwoDAccessMethod::getLocations(const BSONObj& obj, std::vector<BSONObj>* locations) const {
    extractKeys(obj, nullptr, locations);
}

void TwoDAccessMethod::extractKeys(const BSONObj& obj, KeySet* keys, std::vector<BSONObj>* locations) const {
    BSONElementMultiSet values;
    // The false keeps an array at the end of the path whole: [ 10, 20 ] must arrive as one
    // container, since its bare numbers would be skipped below.
    obj.getFieldsDotted(_params.geoField, values, false);

    for (const BSONElement& value : values) {
        if (!value.isABSONObj())
            continue;
        const BSONObj container = value.embeddedObject();
        if (container.isEmpty())
            continue;
        const bool single = isSingleLocation(container);

        BSONObjIterator it(container);
        // For a single location the body runs once and the break at its end leaves the loop; the
        // iterator is not advanced in that case.
        while (single || it.hasMore()) {
            BSONObj location;
            if (single) {
                location = container;
            } else {
                const BSONElement next = it.next();
                uassert(16804, "location object expected, location array not in correct format",
                        next.isABSONObj());
                location = next.embeddedObject();
                if (location.isEmpty())
                    continue;
            }

            if (locations)
                locations->push_back(location);

            if (keys) {
                BSONObjBuilder key;
                // Coordinates are checked by this call, so getLocations, which passes no key set,
                // also returns locations outside the interval.
                _params.converter->hash(location, &obj).appendToBuilder(&key, "");
                for (const auto& [field, direction] : _params.otherFields) {
                    BSONElementSet others;
                    obj.getFieldsDotted(field, others);
                    if (others.empty()) {
                        key.appendAs(_nullKeyElement, "");
                    } else if (others.size() == 1) {
                        key.appendAs(*others.begin(), "");
                    } else {
                        BSONArrayBuilder all;
                        for (const BSONElement& other : others)
                            all.append(other);
                        key.appendArray("", all.arr());
                    }
                }
                keys->insert(key.obj());
            }

            if (single)
                break;
        }
    }
}

}  // namespace telvo
