// ChangelogType: one document of config.changelog, a logged metadata
// event: its id, the server and client address it came from, when it
// happened, what it was, the namespace it concerned and its details.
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

class ChangelogType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> changeID;
    static const BSONField<std::string> server;
    static const BSONField<std::string> clientAddr;
    static const BSONField<Date_t> time;
    static const BSONField<std::string> what;
    static const BSONField<std::string> ns;
    static const BSONField<BSONObj> details;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // Every field is set.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(ChangelogType)

    TELVO_CATALOG_FIELD(ChangeID, std::string, _changeID)
    TELVO_CATALOG_FIELD(Server, std::string, _server)
    TELVO_CATALOG_FIELD(ClientAddr, std::string, _clientAddr)
    TELVO_CATALOG_FIELD(Time, Date_t, _time)
    TELVO_CATALOG_FIELD(What, std::string, _what)
    TELVO_CATALOG_FIELD(Ns, std::string, _ns)
    TELVO_CATALOG_FIELD(Details, BSONObj, _details)

private:
    catalog_type::Flagged<std::string> _changeID;
    catalog_type::Flagged<std::string> _server;
    catalog_type::Flagged<std::string> _clientAddr;
    catalog_type::Flagged<Date_t> _time;
    catalog_type::Flagged<std::string> _what;
    catalog_type::Flagged<std::string> _ns;
    catalog_type::Flagged<BSONObj> _details;
};

}  // namespace telvo
