// TwoDAccessMethod: the legacy flat geo index ("2d"): points of a plane stored
// as geohashes. A key holds the geohash of one location of a document (the
// stored form: BinData of subtype 0x80, 8 bytes, most significant first),
// then, for each other key-pattern field in order, null when the document has
// no value there, the value when it has one, and the array of its distinct
// values in BSON order when it has several. A document has one key per
// distinct location.
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry. The settings (geo field, other fields, converter) are fixed
// at construction and read by the 2d stages and the planner; the object is
// immutable afterwards, so key extraction may run on any thread that holds
// the collection's lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/hash.h"
#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

struct TwoDIndexSettings {
    // The dotted path of the key-pattern field whose value is "2d".
    std::string geoField;
    // (field name, direction) of every other key-pattern field, in pattern
    // order; the direction is the value truncated to 32 bits when it is a
    // number, else 1.
    std::vector<std::pair<std::string, int>> otherFields;
    std::shared_ptr<const GeoHashConverter> converter;
};

class TwoDAccessMethod : public BtreeBasedAccessMethod {
public:
    // Reads the key pattern and the spec's "bits", "min" and "max". User
    // errors 16800 (two "2d" fields), 16801 ("2d" not first), 16802 (no "2d"
    // field), 16803 (bits not in 1..32) and BadValue for an interval whose
    // max is not above its min or that cannot be scaled.
    explicit TwoDAccessMethod(IndexCatalogEntry* btreeState);
    ~TwoDAccessMethod() override;

    // User error 16804 for an element of a location list that is neither a
    // document nor an array; the converter's 13067, 13068, 13026 and 13027
    // for a location without two numbers inside [min, max].
    void getKeys(const BSONObj& obj, KeySet* keys) override;

    // The location documents of obj in order, repeated ones included; the
    // same refusals as getKeys for the list's shape.
    void getLocations(const BSONObj& obj, std::vector<BSONObj>* locations) const;

    const TwoDIndexSettings& getParams() const {
        return _params;
    }

private:
    // The keys (when keys is given) and the locations (when locations is
    // given) of obj.
    void extractKeys(const BSONObj& obj, KeySet* keys, std::vector<BSONObj>* locations) const;

    TwoDIndexSettings _params;
    // { "": null }, whose element stands for a missing other field.
    BSONObj _nullObj;
    BSONElement _nullKeyElement;
};

}  // namespace telvo
