/*
 * Maps a collection document to flagged members and back, keeping two fields under both a current
 * and an older name. Parsing reads the current names first and then fills gaps from the older
 * ones. Validation goes beyond presence: it also checks that the record describes exactly one
 * state, which is a primary, a key or a drop.
 */
#include "telvo/s/catalog/types/type_collection.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string CollectionType::ConfigNS = "config.collections";

const BSONField<std::string> CollectionType::ns("_id");
const BSONField<std::string> CollectionType::primary("primary");
const BSONField<BSONObj> CollectionType::keyPattern("key");
const BSONField<bool> CollectionType::unique("unique");
const BSONField<Date_t> CollectionType::updatedAt("updatedAt");
const BSONField<Date_t> CollectionType::legacyLastmod("lastmod");
const BSONField<bool> CollectionType::noBalance("noBalance");
const BSONField<OID> CollectionType::epoch("epoch");
const BSONField<OID> CollectionType::legacyEpoch("lastmodEpoch");
const BSONField<bool> CollectionType::dropped("dropped");

namespace {

// The older name of a field, read only when the field itself was not.
template <typename T>
bool readFallback(const BSONObj& source, const BSONField<T>& legacy, catalog_type::Flagged<T>* member,
                  std::string* errMsg) {
    catalog_type::Flagged<T> read;
    // The older field is type-checked even when the current one is set, so a wrong type there
    // still fails the parse.
    if (!readField(source, legacy, &read, errMsg))
        return false;
    // With updatedAt 5 and lastmod 3, the member keeps 5; with lastmod alone it takes 3.
    if (read.isSet && !member->isSet)
        *member = read;
    return true;
}

}  // namespace

bool CollectionType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    // The fallbacks come last because they look at whether _updatedAt and _epoch were already set.
    return readField(source, ns, &_ns, errMsg) && readField(source, primary, &_primary, errMsg) &&
        readField(source, keyPattern, &_keyPattern, errMsg) && readField(source, unique, &_unique, errMsg) &&
        readField(source, updatedAt, &_updatedAt, errMsg) && readField(source, noBalance, &_noBalance, errMsg) &&
        readField(source, epoch, &_epoch, errMsg) && readField(source, dropped, &_dropped, errMsg) &&
        readFallback(source, legacyLastmod, &_updatedAt, errMsg) &&
        readFallback(source, legacyEpoch, &_epoch, errMsg);
}

bool CollectionType::isValid(std::string* errMsg) const {
    if (!catalog_type::allSet({required(ns, _ns), required(updatedAt, _updatedAt), required(epoch, _epoch)},
                              errMsg))
        return false;
    // An empty primary, an empty key or a false dropped counts as not filled.
    const bool hasPrimary = _primary.isSet && !_primary.value.empty();
    const bool hasKey = _keyPattern.isSet && !_keyPattern.value.isEmpty();
    const bool isDropped = _dropped.isSet && _dropped.value;
    // Adding the three flags refuses both none and more than one, such as a primary together with
    // a key.
    if (int(hasPrimary) + int(hasKey) + int(isDropped) != 1) {
        return catalog_type::fail(errMsg, "one of " + primary.name() + " or " + keyPattern.name() + " or " +
                                      dropped.name() + " should be filled");
    }
    const bool uniqueOrNoBalance = (_unique.isSet && _unique.value) || (_noBalance.isSet && _noBalance.value);
    // A collection with just a primary and unique true is refused here for lacking a key; a
    // dropped one is exempt.
    if (uniqueOrNoBalance && !isDropped && !hasKey)
        return catalog_type::missingField(errMsg, keyPattern.name());
    return true;
}

BSONObj CollectionType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, ns, _ns);
    appendIfSet(builder, primary, _primary);
    appendIfSet(builder, keyPattern, _keyPattern);
    appendIfSet(builder, unique, _unique);
    appendIfSet(builder, updatedAt, _updatedAt);
    appendIfSet(builder, noBalance, _noBalance);
    appendIfSet(builder, legacyLastmod, _updatedAt);
    appendIfSet(builder, epoch, _epoch);
    appendIfSet(builder, legacyEpoch, _epoch);
    // Unlike the other fields, dropped is written even when unset, as false, so a cleared record
    // does not give an empty document.
    catalog_type::appendValue(builder, dropped.name(), _dropped.isSet && _dropped.value);
    return builder.obj();
}

}  // namespace telvo
