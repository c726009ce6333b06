// LocksType: one document of config.locks, a named distributed lock: its
// name, its state (0: free; the other values belong to the distributed
// lock) and, while it is not free, who holds it: the holding process, the
// id of this acquisition, who and why.
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class LocksType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> name;
    // A NumberInt only: a double or a long is a wrong type.
    static const BSONField<int> state;
    static const BSONField<std::string> process;
    static const BSONField<OID> lockID;
    static const BSONField<std::string> who;
    static const BSONField<std::string> why;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The name and the state are set and, unless the state is 0, the
    // holder's four fields too.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(LocksType)

    TELVO_CATALOG_FIELD(Name, std::string, _name)
    TELVO_CATALOG_FIELD(State, int, _state)
    TELVO_CATALOG_FIELD(Process, std::string, _process)
    TELVO_CATALOG_FIELD(LockID, OID, _lockID)
    TELVO_CATALOG_FIELD(Who, std::string, _who)
    TELVO_CATALOG_FIELD(Why, std::string, _why)

private:
    catalog_type::Flagged<std::string> _name;
    catalog_type::Flagged<int> _state;
    catalog_type::Flagged<std::string> _process;
    catalog_type::Flagged<OID> _lockID;
    catalog_type::Flagged<std::string> _who;
    catalog_type::Flagged<std::string> _why;
};

}  // namespace telvo
