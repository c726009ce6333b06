/*
 * Reads, checks and writes a config.locks document. What isValid requires depends on the state,
 * while parseBSON and toBSON treat the fields alike whatever the state is.
 */
#include "telvo/s/catalog/types/type_locks.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string LocksType::ConfigNS = "config.locks";

const BSONField<std::string> LocksType::name("_id");
const BSONField<int> LocksType::state("state");
const BSONField<std::string> LocksType::process("process");
// Messages use the stored name, so a lock without this id is reported as "missing ts field".
const BSONField<OID> LocksType::lockID("ts");
const BSONField<std::string> LocksType::who("who");
const BSONField<std::string> LocksType::why("why");

bool LocksType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    return readField(source, name, &_name, errMsg) && readField(source, state, &_state, errMsg) &&
        readField(source, process, &_process, errMsg) && readField(source, lockID, &_lockID, errMsg) &&
        readField(source, who, &_who, errMsg) && readField(source, why, &_why, errMsg);
}

bool LocksType::isValid(std::string* errMsg) const {
    // The state's flag has to be checked first: an unset state holds 0 and would pass the test
    // below.
    if (!catalog_type::allSet({required(name, _name), required(state, _state)}, errMsg))
        return false;
    // State 0 needs nothing more. Any other value, negative ones included, needs the remaining
    // four fields: state 1 with only a process fails with "missing ts field".
    return _state.value == 0 ||
        catalog_type::allSet({required(process, _process), required(lockID, _lockID), required(who, _who),
                              required(why, _why)},
                             errMsg);
}

BSONObj LocksType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, name, _name);
    appendIfSet(builder, state, _state);
    appendIfSet(builder, process, _process);
    appendIfSet(builder, lockID, _lockID);
    appendIfSet(builder, who, _who);
    appendIfSet(builder, why, _why);
    return builder.obj();
}

}  // namespace telvo
