// ShardType: one document of config.shards, a shard of the cluster: its
// name, its host (the shard's connection string), whether it is draining,
// its maximum size and its tags.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class ShardType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> name;
    static const BSONField<std::string> host;
    static const BSONField<bool> draining;
    // Read from any number (a double truncated), written as a NumberLong.
    static const BSONField<long long> maxSize;
    static const BSONField<BSONArray> tags;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The name and the host are set.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(ShardType)

    TELVO_CATALOG_FIELD(Name, std::string, _name)
    TELVO_CATALOG_FIELD(Host, std::string, _host)
    TELVO_CATALOG_FIELD(Draining, bool, _draining)
    TELVO_CATALOG_FIELD(MaxSize, long long, _maxSize)
    TELVO_CATALOG_FIELD(Tags, BSONArray, _tags)

private:
    catalog_type::Flagged<std::string> _name;
    catalog_type::Flagged<std::string> _host;
    catalog_type::Flagged<bool> _draining;
    catalog_type::Flagged<long long> _maxSize;
    catalog_type::Flagged<BSONArray> _tags;
};

}  // namespace telvo
