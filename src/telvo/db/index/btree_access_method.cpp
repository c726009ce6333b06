/*
 * Chooses the key generator for the index's version when the index is opened and passes each
 * document on to it. getKeys fills a whole set, while writeSingleKey lets the base class try for
 * one key in a caller's buffer first.
 */
#include "telvo/db/index/btree_access_method.h"

#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/btree_key_generator.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

BtreeAccessMethod::BtreeAccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {
    std::vector<const char*> fieldNames;
    std::vector<BSONElement> fixed;
    BSONObjIterator it(_descriptor->keyPattern());
    while (it.hasMore()) {
        fieldNames.push_back(it.next().fieldName());
        // The generator takes two parallel lists, so each field name gets an empty element at the
        // same position; no field has a fixed value here.
        fixed.push_back(BSONElement());
    }

    if (_descriptor->version() == 0) {
        _keyGenerator.reset(new BtreeKeyGeneratorV0(fieldNames, fixed, _descriptor->isSparse()));
    } else if (_descriptor->version() == 1) {
        _keyGenerator.reset(new BtreeKeyGeneratorV1(fieldNames, fixed, _descriptor->isSparse()));
    } else {
        massertFailed(16745, "Invalid index version for key generation.");
    }
}

BtreeAccessMethod::~BtreeAccessMethod() = default;

void BtreeAccessMethod::getKeys(const BSONObj& obj, KeySet* keys) {
    _keyGenerator->getKeys(obj, keys);
}

bool BtreeAccessMethod::writeSingleKey(const BSONObj& obj, char* buffer, int capacity, BSONObj* key) {
    return _keyGenerator->writeSingleKey(obj, buffer, capacity, key);
}

}  // namespace telvo
