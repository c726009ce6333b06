// ChunkType: one document of config.chunks, a chunk of a sharded
// collection: its name, the collection, the key range [min, max), its
// version and the shard that holds it. The version is read under "version"
// or, failing that, the older "lastmod" (each with its epoch element), and
// written under both.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class ChunkType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> name;
    static const BSONField<std::string> ns;
    static const BSONField<BSONObj> min;
    static const BSONField<BSONObj> max;
    // Their names are the prefixes the version is read and written under.
    static const BSONField<ChunkVersion> version;
    static const BSONField<ChunkVersion> legacyLastmod;
    static const BSONField<std::string> shard;
    static const BSONField<bool> jumbo;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // Every required field is set and [min, max) is a key range.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(ChunkType)

    TELVO_CATALOG_FIELD(Name, std::string, _name)
    TELVO_CATALOG_FIELD(Ns, std::string, _ns)
    TELVO_CATALOG_FIELD(Min, BSONObj, _min)
    TELVO_CATALOG_FIELD(Max, BSONObj, _max)
    TELVO_CATALOG_FIELD(Version, ChunkVersion, _version)
    TELVO_CATALOG_FIELD(Shard, std::string, _shard)
    TELVO_CATALOG_FIELD(Jumbo, bool, _jumbo)

private:
    catalog_type::Flagged<std::string> _name;
    catalog_type::Flagged<std::string> _ns;
    catalog_type::Flagged<BSONObj> _min;
    catalog_type::Flagged<BSONObj> _max;
    catalog_type::Flagged<ChunkVersion> _version;
    catalog_type::Flagged<std::string> _shard;
    catalog_type::Flagged<bool> _jumbo;
};

}  // namespace telvo
