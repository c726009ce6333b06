// TagsType: one document of config.tags, a range [min, max) of a sharded
// collection's shard key assigned to a tag. The record has no "_id": a
// document's "_id" is not read, and none is written.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class TagsType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> ns;
    static const BSONField<std::string> tag;
    static const BSONField<BSONObj> min;
    static const BSONField<BSONObj> max;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // Every field is set and [min, max) is a key range, as for a chunk.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(TagsType)

    TELVO_CATALOG_FIELD(Ns, std::string, _ns)
    TELVO_CATALOG_FIELD(Tag, std::string, _tag)
    TELVO_CATALOG_FIELD(Min, BSONObj, _min)
    TELVO_CATALOG_FIELD(Max, BSONObj, _max)

private:
    catalog_type::Flagged<std::string> _ns;
    catalog_type::Flagged<std::string> _tag;
    catalog_type::Flagged<BSONObj> _min;
    catalog_type::Flagged<BSONObj> _max;
};

}  // namespace telvo
