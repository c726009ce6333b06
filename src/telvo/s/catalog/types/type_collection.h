// CollectionType: one document of config.collections, a sharded collection
// (or one that was sharded and is dropped, recorded with dropped true): its
// namespace, shard key, update time and epoch. The update time and the
// epoch are also read from, and written under, their older names "lastmod"
// and "lastmodEpoch".
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/time_support.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class CollectionType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> ns;
    static const BSONField<std::string> primary;
    static const BSONField<BSONObj> keyPattern;
    static const BSONField<bool> unique;
    static const BSONField<Date_t> updatedAt;
    static const BSONField<Date_t> legacyLastmod;
    static const BSONField<bool> noBalance;
    static const BSONField<OID> epoch;
    static const BSONField<OID> legacyEpoch;
    static const BSONField<bool> dropped;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The required fields are set, exactly one of a primary shard, a key
    // pattern and dropped holds, and unique or noBalance come with a key
    // pattern or dropped.
    bool isValid(std::string* errMsg) const;
    // "dropped" is always written, false when not set.
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(CollectionType)

    TELVO_CATALOG_FIELD(Ns, std::string, _ns)
    TELVO_CATALOG_FIELD(Primary, std::string, _primary)
    TELVO_CATALOG_FIELD(KeyPattern, BSONObj, _keyPattern)
    TELVO_CATALOG_FIELD(Unique, bool, _unique)
    TELVO_CATALOG_FIELD(UpdatedAt, Date_t, _updatedAt)
    TELVO_CATALOG_FIELD(NoBalance, bool, _noBalance)
    TELVO_CATALOG_FIELD(Epoch, OID, _epoch)
    TELVO_CATALOG_FIELD(Dropped, bool, _dropped)

private:
    catalog_type::Flagged<std::string> _ns;
    catalog_type::Flagged<std::string> _primary;
    catalog_type::Flagged<BSONObj> _keyPattern;
    catalog_type::Flagged<bool> _unique;
    catalog_type::Flagged<Date_t> _updatedAt;
    catalog_type::Flagged<bool> _noBalance;
    catalog_type::Flagged<OID> _epoch;
    catalog_type::Flagged<bool> _dropped;
};

}  // namespace telvo
