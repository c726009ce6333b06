/*
 * Reads, checks and writes a config.lockpings document; both fields are required, but only isValid
 * insists on them.
 */
#include "telvo/s/catalog/types/type_lockpings.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string LockpingsType::ConfigNS = "config.lockpings";

const BSONField<std::string> LockpingsType::process("_id");
const BSONField<Date_t> LockpingsType::ping("ping");

bool LockpingsType::parseBSON(const BSONObj& source, std::string* errMsg) {
    // Without this, a reused record would keep the ping of the previous document when the new one
    // has none.
    clear();
    return readField(source, process, &_process, errMsg) && readField(source, ping, &_ping, errMsg);
}

bool LockpingsType::isValid(std::string* errMsg) const {
    // The order decides the message: with both fields unset it names _id, not ping.
    return catalog_type::allSet({required(process, _process), required(ping, _ping)}, errMsg);
}

BSONObj LockpingsType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, process, _process);
    appendIfSet(builder, ping, _ping);
    return builder.obj();
}

}  // namespace telvo
