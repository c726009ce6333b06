/*
 * Reads, checks and writes a config.databases document through the shared field helpers. parseBSON
 * stops at the first wrong type, isValid then asks for the required fields, and toBSON writes
 * whatever is set, valid or not.
 */
#include "telvo/s/catalog/types/type_database.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string DatabaseType::ConfigNS = "config.databases";

const BSONField<std::string> DatabaseType::name("_id");
const BSONField<std::string> DatabaseType::primary("primary");
// The default reaches the value but not the flag, so a draining that was absent on reading is not
// written back as false.
const BSONField<bool> DatabaseType::draining("draining", false);
const BSONField<bool> DatabaseType::legacyPartitioned("partitioned");
const BSONField<bool> DatabaseType::legacySharded("sharded");

bool DatabaseType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    return readField(source, name, &_name, errMsg) && readField(source, primary, &_primary, errMsg) &&
        readField(source, draining, &_draining, errMsg);
}

bool DatabaseType::isValid(std::string* errMsg) const {
    return catalog_type::allSet({required(name, _name), required(primary, _primary)}, errMsg);
}

BSONObj DatabaseType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, name, _name);
    appendIfSet(builder, primary, _primary);
    appendIfSet(builder, draining, _draining);
    return builder.obj();
}

}  // namespace telvo
