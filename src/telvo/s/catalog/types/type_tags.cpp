/*
 * Turns a tag range document into a TagsType record and back, and checks that its bounds form a
 * range.
 */
#include "telvo/s/catalog/types/type_tags.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string TagsType::ConfigNS = "config.tags";

const BSONField<std::string> TagsType::ns("ns");
const BSONField<std::string> TagsType::tag("tag");
const BSONField<BSONObj> TagsType::min("min");
const BSONField<BSONObj> TagsType::max("max");

bool TagsType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    return readField(source, ns, &_ns, errMsg) && readField(source, tag, &_tag, errMsg) &&
        readField(source, min, &_min, errMsg) && readField(source, max, &_max, errMsg);
}

bool TagsType::isValid(std::string* errMsg) const {
    // The range check runs only once all four fields are set, so it does not compare a bound that
    // was never read. A document without max therefore reports the missing field, while {a: 1} to
    // {a: 1} gets past allSet and fails in validKeyRange.
    return catalog_type::allSet({required(ns, _ns), required(tag, _tag), required(min, _min), required(max, _max)},
                                errMsg) &&
        catalog_type::validKeyRange(_min.value, _max.value, errMsg);
}

BSONObj TagsType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, ns, _ns);
    appendIfSet(builder, tag, _tag);
    appendIfSet(builder, min, _min);
    appendIfSet(builder, max, _max);
    return builder.obj();
}

}  // namespace telvo
