// VersionType: the one document of config.version, the version of the
// catalog's format: the oldest version a process must understand to use it,
// the current version, versions excluded from use, the cluster's id, and
// the id and state of an upgrade in progress. The minimum compatible version
// is also read from, and written under, its older name "version"; a
// document without a current version takes the minimum compatible one.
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

class VersionType {
public:
    static const std::string ConfigNS;

    // Both version numbers are read from any number type.
    static const BSONField<int> minCompatibleVersion;
    static const BSONField<int> legacyVersion;
    static const BSONField<int> currentVersion;
    static const BSONField<BSONArray> excluding;
    static const BSONField<OID> clusterId;
    static const BSONField<OID> upgradeId;
    static const BSONField<BSONObj> upgradeState;

    // Replaces the record by source's fields; false, with the message, at
    // the first field of a wrong type. A missing field is isValid's concern.
    bool parseBSON(const BSONObj& source, std::string* errMsg);
    // Both versions are set, and a current version of 4 or more comes with
    // a cluster id.
    bool isValid(std::string* errMsg) const;
    // Always "_id": 1. The upgrade state is written with the upgrade id and
    // only then (an empty document when never set).
    BSONObj toBSON() const;
    TELVO_CATALOG_RECORD(VersionType)

    TELVO_CATALOG_FIELD(MinCompatibleVersion, int, _minCompatibleVersion)
    TELVO_CATALOG_FIELD(CurrentVersion, int, _currentVersion)
    TELVO_CATALOG_FIELD(Excluding, BSONArray, _excluding)
    TELVO_CATALOG_FIELD(ClusterId, OID, _clusterId)
    TELVO_CATALOG_FIELD(UpgradeId, OID, _upgradeId)
    TELVO_CATALOG_FIELD(UpgradeState, BSONObj, _upgradeState)

private:
    // The versions are -1 while cleared.
    catalog_type::Flagged<int> _minCompatibleVersion{-1, false};
    catalog_type::Flagged<int> _currentVersion{-1, false};
    catalog_type::Flagged<BSONArray> _excluding;
    catalog_type::Flagged<OID> _clusterId;
    catalog_type::Flagged<OID> _upgradeId;
    catalog_type::Flagged<BSONObj> _upgradeState;
};

}  // namespace telvo
