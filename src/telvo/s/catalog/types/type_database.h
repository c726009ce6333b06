// DatabaseType: one document of config.databases, a database of the
// cluster: its name, its primary shard and whether it is draining. The
// older form of the document also carried "partitioned" and "sharded"; the
// record neither reads nor writes them, and their descriptors are kept for
// the code that still does.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class DatabaseType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> name;
    static const BSONField<std::string> primary;
    // Defaults to false: a document without it reads as not draining, with
    // the field not set.
    static const BSONField<bool> draining;
    static const BSONField<bool> legacyPartitioned;
    static const BSONField<bool> legacySharded;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The name and the primary shard are set.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(DatabaseType)

    TELVO_CATALOG_FIELD(Name, std::string, _name)
    TELVO_CATALOG_FIELD(Primary, std::string, _primary)
    TELVO_CATALOG_FIELD(Draining, bool, _draining)

private:
    catalog_type::Flagged<std::string> _name;
    catalog_type::Flagged<std::string> _primary;
    catalog_type::Flagged<bool> _draining;
};

}  // namespace telvo
