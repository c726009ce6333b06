/*
 * Turns a router's document into a TelvosType record and back, with types checked while reading
 * and required fields checked afterwards by isValid.
 */
#include "telvo/s/catalog/types/type_telvos.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string TelvosType::ConfigNS = "config.telvos";

const BSONField<std::string> TelvosType::name("_id");
const BSONField<Date_t> TelvosType::ping("ping");
const BSONField<int> TelvosType::up("up");
const BSONField<bool> TelvosType::waiting("waiting");
const BSONField<std::string> TelvosType::telvoVersion("telvoVersion");
const BSONField<int> TelvosType::configVersion("configVersion");

bool TelvosType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    // A missing field does not end the chain, but a wrong type does: in {_id: 'h:27017', up:
    // NumberLong(60)} the absent ping is passed over and up is the field reported.
    return readField(source, name, &_name, errMsg) && readField(source, ping, &_ping, errMsg) &&
        readField(source, up, &_up, errMsg) && readField(source, waiting, &_waiting, errMsg) &&
        readField(source, telvoVersion, &_telvoVersion, errMsg) &&
        readField(source, configVersion, &_configVersion, errMsg);
}

bool TelvosType::isValid(std::string* errMsg) const {
    // Both versions are left out on purpose of this list, so a document without them is valid.
    // waiting counts as present by its flag, not its value, so waiting: false satisfies the check.
    return catalog_type::allSet({required(name, _name), required(ping, _ping), required(up, _up),
                                 required(waiting, _waiting)},
                                errMsg);
}

BSONObj TelvosType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, name, _name);
    appendIfSet(builder, ping, _ping);
    appendIfSet(builder, up, _up);
    appendIfSet(builder, waiting, _waiting);
    appendIfSet(builder, telvoVersion, _telvoVersion);
    appendIfSet(builder, configVersion, _configVersion);
    return builder.obj();
}

}  // namespace telvo
