/*
 * Turns the config.version document into a record and back. parseBSON settles the older name and a
 * missing current version while reading, so isValid and toBSON deal with just one minimum and one
 * current version. Validity is a separate step: toBSON does not ask for it and writes incomplete
 * records too.
 */
#include "telvo/s/catalog/types/type_config_version.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::readNumberField;

const std::string VersionType::ConfigNS = "config.version";

const BSONField<int> VersionType::minCompatibleVersion("minCompatibleVersion");
const BSONField<int> VersionType::legacyVersion("version");
const BSONField<int> VersionType::currentVersion("currentVersion");
const BSONField<BSONArray> VersionType::excluding("excluding");
const BSONField<OID> VersionType::clusterId("clusterId");
const BSONField<OID> VersionType::upgradeId("upgradeId");
const BSONField<BSONObj> VersionType::upgradeState("upgradeState");

namespace {

// The document's "_id": there is one version document.
constexpr int kVersionDocumentId = 1;

// From this format version on, the catalog names its cluster.
constexpr int kFirstVersionWithClusterId = 4;

}  // namespace

bool VersionType::parseBSON(const BSONObj& source, std::string* errMsg) {
    // A field absent from source does not reset its flag, so values of an earlier parse would
    // survive without this. After a false return the fields read so far stay set.
    clear();
    // The presence of the name decides, not its type: a minCompatibleVersion of a wrong type fails
    // the parse even beside a good version.
    const bool hasMinCompatible = source.hasFieldNamed(minCompatibleVersion.name());
    if (!readNumberField(source, hasMinCompatible ? minCompatibleVersion : legacyVersion, &_minCompatibleVersion,
                         errMsg))
        return false;
    if (!readNumberField(source, currentVersion, &_currentVersion, errMsg))
        return false;
    // Must follow both reads. {version: 3} gives a current version of 3 that is also marked set,
    // so isValid accepts it and toBSON writes it.
    if (!source.hasFieldNamed(currentVersion.name()) && _minCompatibleVersion.isSet)
        _currentVersion.set(_minCompatibleVersion.value);
    return readField(source, excluding, &_excluding, errMsg) && readField(source, clusterId, &_clusterId, errMsg) &&
        readField(source, upgradeId, &_upgradeId, errMsg) && readField(source, upgradeState, &_upgradeState, errMsg);
}

bool VersionType::isValid(std::string* errMsg) const {
    if (!catalog_type::allSet({catalog_type::required(minCompatibleVersion, _minCompatibleVersion),
                               catalog_type::required(currentVersion, _currentVersion)},
                              errMsg))
        return false;
    // Version 3 passes without a cluster id, 4 does not. The check above has made sure that the
    // version is set; otherwise the cleared -1 would pass as below 4.
    return _currentVersion.value < kFirstVersionWithClusterId || catalog_type::allSet({catalog_type::required(clusterId, _clusterId)}, errMsg);
}

BSONObj VersionType::toBSON() const {
    BSONObjBuilder builder;
    builder.append("_id", kVersionDocumentId);
    appendIfSet(builder, legacyVersion, _minCompatibleVersion);
    appendIfSet(builder, minCompatibleVersion, _minCompatibleVersion);
    appendIfSet(builder, currentVersion, _currentVersion);
    appendIfSet(builder, excluding, _excluding);
    appendIfSet(builder, clusterId, _clusterId);
    if (_upgradeId.isSet) {
        appendIfSet(builder, upgradeId, _upgradeId);
        // appendIfSet would leave the field out when only the upgrade id was set.
        catalog_type::appendValue(builder, upgradeState.name(), _upgradeState.value);
    }
    return builder.obj();
}

}  // namespace telvo
