/*
 * Turns a shard document into a ShardType record and back, with type checks in parseBSON and the
 * check for required fields left to isValid.
 */
#include "telvo/s/catalog/types/type_shard.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string ShardType::ConfigNS = "config.shards";

const BSONField<std::string> ShardType::name("_id");
const BSONField<std::string> ShardType::host("host");
const BSONField<bool> ShardType::draining("draining");
const BSONField<long long> ShardType::maxSize("maxSize");
const BSONField<BSONArray> ShardType::tags("tags");

bool ShardType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    // The chain stops at the first failure, so errMsg describes the earliest bad field in this
    // order, and the fields read before it stay set in the record.
    return readField(source, name, &_name, errMsg) && readField(source, host, &_host, errMsg) &&
        readField(source, draining, &_draining, errMsg) &&
        catalog_type::readNumberField(source, maxSize, &_maxSize, errMsg) &&
        readField(source, tags, &_tags, errMsg);
}

bool ShardType::isValid(std::string* errMsg) const {
    return catalog_type::allSet({required(name, _name), required(host, _host)}, errMsg);
}

BSONObj ShardType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, name, _name);
    appendIfSet(builder, host, _host);
    appendIfSet(builder, draining, _draining);
    // The value is a long long by now, so a maxSize read as the int 7 goes out as NumberLong(7): a
    // round trip can change the stored type.
    appendIfSet(builder, maxSize, _maxSize);
    appendIfSet(builder, tags, _tags);
    return builder.obj();
}

}  // namespace telvo
