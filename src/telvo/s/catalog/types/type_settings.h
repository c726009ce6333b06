// SettingsType: one document of config.settings, a cluster-wide setting
// told apart by its "_id": "chunksize", whose "value" is the chunk size in
// megabytes, or "balancer", which carries the balancer's settings (stopped,
// the active window {start: "hh:mm", stop: "hh:mm"}, the short sleep and
// the secondary throttle).
//
// A plain record of values with an is-set flag each (type_fields.h); one
// thread at a time. The static names are built before main and only read.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/catalog/types/type_fields.h"

namespace telvo {

class SettingsType {
public:
    static const std::string ConfigNS;

    static const BSONField<std::string> key;
    // A NumberInt only: a double or a long is a wrong type.
    static const BSONField<int> chunksize;
    static const BSONField<bool> balancerStopped;
    static const BSONField<BSONObj> balancerActiveWindow;
    static const BSONField<bool> shortBalancerSleep;
    static const BSONField<bool> secondaryThrottle;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // The key is "chunksize" with a chunk size above 0, or "balancer" with
    // no active window or one whose start and stop both read as hh:mm.
    bool isValid(std::string* errMsg) const;
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(SettingsType)

    TELVO_CATALOG_FIELD(Key, std::string, _key)
    TELVO_CATALOG_FIELD(Chunksize, int, _chunksize)
    TELVO_CATALOG_FIELD(BalancerStopped, bool, _balancerStopped)
    TELVO_CATALOG_FIELD(BalancerActiveWindow, BSONObj, _balancerActiveWindow)
    TELVO_CATALOG_FIELD(ShortBalancerSleep, bool, _shortBalancerSleep)
    TELVO_CATALOG_FIELD(SecondaryThrottle, bool, _secondaryThrottle)

private:
    catalog_type::Flagged<std::string> _key;
    catalog_type::Flagged<int> _chunksize;
    catalog_type::Flagged<bool> _balancerStopped;
    catalog_type::Flagged<BSONObj> _balancerActiveWindow;
    catalog_type::Flagged<bool> _shortBalancerSleep;
    catalog_type::Flagged<bool> _secondaryThrottle;
};

}  // namespace telvo
