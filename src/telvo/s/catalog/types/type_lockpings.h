// LockpingsType: one document of config.lockpings, the liveness of a
// process that takes distributed locks: its process identity and the time
// of its last ping.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/time_support.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class LockpingsType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> process;
    static const BSONField<Date_t> ping;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // Both fields are set.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(LockpingsType)

    TELVO_CATALOG_FIELD(Process, std::string, _process)
    TELVO_CATALOG_FIELD(Ping, Date_t, _ping)

private:
    catalog_type::Flagged<std::string> _process;
    catalog_type::Flagged<Date_t> _ping;
};

}  // namespace telvo
