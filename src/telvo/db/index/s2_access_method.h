// S2AccessMethod: the spherical geo index ("2dsphere"). A document's key
// set is every combination of the keys of its key-pattern fields: a
// "2dsphere" field gives the text of each cell of each geometry's covering
// (S2KeyUtil::cellIdText), any other field one key per value; a field the
// document lacks gives null.
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry; the settings are read from the index spec at construction
// and never change, and every key extraction uses a coverer of its own, so
// several threads may extract keys at once under their collection locks.
// This is code of the spherical geometry module (geo/geo_s2_module.h): the
// index catalog makes one through the module's entry point
// (s2_access_method_entry.h).
#pragma once

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/index/s2_keys.h"

namespace telvo {

class S2AccessMethod : public BtreeBasedAccessMethod {
public:
    // Reads "finestIndexedLevel" (default 14) and "coarsestIndexedLevel"
    // (default 7) from the spec, each a number taken as a 32-bit integer.
    // User errors: 16747 coarsest level below 0, 16748 finest level above
    // 30, 16749 finest below coarsest, 16823 a key-pattern field that is
    // neither "2dsphere" nor a number, 16750 no "2dsphere" field.
    explicit S2AccessMethod(IndexCatalogEntry* btreeState);

    // User errors, which fail the insert or update of the document: 16754 a
    // geo value that is no document or array, 16755 a geometry that does not
    // parse or has no spherical region, 16756 an empty covering. More than
    // keysWarningThreshold keys are all kept, with a warning in the log.
    void getKeys(const BSONObj& obj, KeySet* keys) override;

    const S2IndexSettings& params() const {
        return _params;
    }

    // The keys of one "2dsphere" field: {"": cell text} per covering cell of
    // each value, or {"": null} when there are none. document is named in
    // the errors.
    void geoFieldKeys(const BSONObj& document, const BSONElementSet& values, KeySet* out) const;
    // The keys of one other field: {"": value} per value, the elements of an
    // array each separately, {"": null} when there are none.
    static void literalFieldKeys(const BSONElementSet& values, KeySet* out);
    static void literalValueKeys(const BSONElement& value, KeySet* out);
    // {"": e} per element of a non-empty array, {"": undefined} for an empty
    // one.
    static void arrayElementKeys(const BSONElement& array, KeySet* out);

private:
    S2IndexSettings _params;
};

}  // namespace telvo
