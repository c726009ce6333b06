// HaystackAccessMethod: the haystack index ("geoHaystack"): flat points cut
// into square buckets of a fixed side plus one other field. A key is the
// bucket text of the document's location ("<x bucket>_<y bucket>", signed
// decimal) followed by one value of the other field, or null when the
// document has none; a document has one key per distinct value. searchCommand
// answers the geoSearch command from the buckets around a point.
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry; the geo field, the other field and the bucket size are
// fixed at construction. Used under the locks the caller holds (the search
// under at least the database's read lock).
#pragma once

#include <string>
#include <vector>

#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class BSONObjBuilder;

class HaystackAccessMethod : public BtreeBasedAccessMethod {
public:
    // Reads the spec's "bucketSize" and the key pattern. User errors 16777
    // (no numeric bucket size), 16769 (bucket size 0), 16770 (two
    // "geoHaystack" fields), 16771 (the geo field not first), 16772 (more
    // than one other field), 16773 (no geo field), 16774 (no other field).
    explicit HaystackAccessMethod(IndexCatalogEntry* btreeState);
    ~HaystackAccessMethod() override;

    // User errors 16775 (the location is neither a document nor an array) and
    // 16776 (its first two fields are not both numbers).
    void getKeys(const BSONObj& obj, KeySet* keys) override;

    // Looks through the buckets within maxDistance of near's first two fields
    // (row by row, not nearest first) for the documents whose other field
    // equals search's value there (null selects the documents without it),
    // accepts those whose location lies within maxDistance of near, at most
    // limit of them, and appends "results" (the accepted documents in
    // acceptance order) and "stats" ({time, btreeMatches, n}) to result.
    // User error 16776 for a near point without two numbers; BadValue for a
    // maxDistance that is NaN, infinite or negative. The buckets looked
    // through reach at most ceil(360 / |bucketSize|) buckets to each side of
    // the centre's: from a centre inside the square [-180, 180] that the
    // bucket numbering is laid out for, that is every bucket of the square,
    // whatever the distance.
    void searchCommand(const BSONObj& near, double maxDistance, const BSONObj& search, BSONObjBuilder* result,
                       unsigned limit);

    // The bucket of coordinate v: (v + 180) / bucketSize truncated toward
    // zero. A quotient outside the 32-bit range, or NaN, gives -2^31, the
    // value a truncating conversion gives on the processors that wrote
    // existing files, so keys stored for such coordinates are found again.
    int bucketNumber(double v) const;
    // "<x bucket>_<y bucket>".
    static std::string bucketText(long long xBucket, long long yBucket);

private:
    std::string _geoField;
    std::vector<std::string> _otherFields;
    double _bucketSize = 0;
};

}  // namespace telvo
