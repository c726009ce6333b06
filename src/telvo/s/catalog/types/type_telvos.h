// TelvosType: one document of config.telvos, a router process: its
// identity, the time of its last ping, how long it has been up, whether it
// is waiting, and the program and config versions it runs.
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

class TelvosType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> name;
    static const BSONField<Date_t> ping;
    // NumberInt only, as configVersion: a double or a long is a wrong type.
    static const BSONField<int> up;
    static const BSONField<bool> waiting;
    static const BSONField<std::string> telvoVersion;
    static const BSONField<int> configVersion;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The name, ping, up and waiting are set.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(TelvosType)

    TELVO_CATALOG_FIELD(Name, std::string, _name)
    TELVO_CATALOG_FIELD(Ping, Date_t, _ping)
    TELVO_CATALOG_FIELD(Up, int, _up)
    TELVO_CATALOG_FIELD(Waiting, bool, _waiting)
    TELVO_CATALOG_FIELD(TelvoVersion, std::string, _telvoVersion)
    TELVO_CATALOG_FIELD(ConfigVersion, int, _configVersion)

private:
    catalog_type::Flagged<std::string> _name;
    catalog_type::Flagged<Date_t> _ping;
    catalog_type::Flagged<int> _up;
    catalog_type::Flagged<bool> _waiting;
    catalog_type::Flagged<std::string> _telvoVersion;
    catalog_type::Flagged<int> _configVersion;
};

}  // namespace telvo
