/*
 * Checks a hashed index's spec once at construction, then turns each document into at most one
 * key. getKeys passes the stored settings to the static getKeysImpl, which finds the field,
 * refuses arrays, settles the missing-field case and asks makeSingleHash for the number to store.
 * The static functions use no index state, so a key can be worked out without an index.
 */
#include "telvo/db/index/hash_access_method.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/index_names.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The hash version whose keys this method makes.
constexpr int kHashVersionZero = 0;

// { "": null }, whose element stands for a missing field.
const BSONObj& nullObject() {
    // Built on first use and never deleted, so the element handed out stays valid for the life of
    // the process.
    static const BSONObj* const null = [] {
        BSONObjBuilder b;
        b.appendNull("");
        return new BSONObj(b.obj());
    }();
    return *null;
}

}  // namespace

HashAccessMethod::HashAccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {
    const BSONObj& keyPattern = _descriptor->keyPattern();
    // The field count is checked before the "hashed" value, so { a: 1, b: "hashed" } fails with
    // 16763 and not 16765. It also makes firstElement below the whole pattern.
    uassert(16763, "Currently only single field hashed index supported.", keyPattern.nFields() == 1);
    uassert(16764,
            "Currently hashed indexes cannot guarantee uniqueness. Use a regular index.",
            !_descriptor->unique());

    const BSONObj& spec = _descriptor->infoObj();
    _seed = spec.getField("seed").numberInt();
    _hashVersion = spec.getField("hashVersion").numberInt();

    const BSONElement hashedField = keyPattern.firstElement();
    massert(16765,
            "error: no hashed index field",
            hashedField.type() == String && StringData(hashedField.str()) == IndexTypeNames::kHashed);
    _hashedField = hashedField.fieldName();
}

HashAccessMethod::~HashAccessMethod() = default;

void HashAccessMethod::getKeys(const BSONObj& obj, KeySet* keys) {
    getKeysImpl(obj, _hashedField, _seed, _hashVersion, _descriptor->isSparse(), keys);
}

void HashAccessMethod::getKeysImpl(const BSONObj& obj,
                                   const std::string& hashedField,
                                   int seed,
                                   int hashVersion,
                                   bool isSparse,
                                   KeySet* keys) {
    const char* path = hashedField.c_str();
    const BSONElement value = obj.getFieldDottedUntilArray(path);
    // The lookup stops at the first array on the path and returns it, so "a.b" over { a: [ { b: 1
    // } ] } is refused here too.
    uassert(16766, "Error: hashed indexes do not currently support array values", value.type() != Array);

    // Only a missing field is skipped; a stored null has a type of its own and goes on to be
    // hashed.
    if (value.eoo() && isSparse)
        return;
    const BSONElement hashed = value.eoo() ? nullObject().firstElement() : value;
    BSONObjBuilder key;
    key.append("", makeSingleHash(hashed, seed, hashVersion));
    keys->insert(key.obj());
}

long long HashAccessMethod::makeSingleHash(const BSONElement& e, int seed, int hashVersion) {
    massert(16767, "Only HashVersion 0 has been defined", hashVersion == kHashVersionZero);
    return BSONElementHasher::hash64(e, seed);
}

}  // namespace telvo
