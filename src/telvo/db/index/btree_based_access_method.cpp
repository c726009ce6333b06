#include "telvo/db/index/btree_based_access_method.h"

#include <string>

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace {

Status keysNotAvailable(const IndexDescriptor* descriptor, const char* operation) {
    return Status(ErrorCode::InternalError,
                  std::string(operation) + ": the keys of index " + descriptor->indexNamespace() +
                      " cannot be maintained by this build");
}

}  // namespace

BtreeBasedAccessMethod::BtreeBasedAccessMethod(IndexCatalogEntry* btreeState)
    : _btreeState(btreeState), _descriptor(btreeState->descriptor()) {
    verify(0 == _descriptor->version() || 1 == _descriptor->version());
}

Status BtreeBasedAccessMethod::insert(const BSONObj&, const DiskLoc&, const InsertDeleteOptions&,
                                      long long* numInserted) {
    *numInserted = 0;
    return keysNotAvailable(_descriptor, "insert");
}

Status BtreeBasedAccessMethod::remove(const BSONObj&, const DiskLoc&, const InsertDeleteOptions&,
                                      long long* numDeleted) {
    *numDeleted = 0;
    return keysNotAvailable(_descriptor, "remove");
}

Status BtreeBasedAccessMethod::validateUpdate(const BSONObj&, const BSONObj&, const DiskLoc&,
                                              const InsertDeleteOptions&, UpdateTicket* ticket) {
    ticket->_isValid = false;
    return keysNotAvailable(_descriptor, "validateUpdate");
}

Status BtreeBasedAccessMethod::update(const UpdateTicket&, long long* numUpdated) {
    *numUpdated = 0;
    return keysNotAvailable(_descriptor, "update");
}

Status BtreeBasedAccessMethod::newCursor(IndexCursor** out) const {
    *out = nullptr;
    return keysNotAvailable(_descriptor, "newCursor");
}

Status BtreeBasedAccessMethod::initializeAsEmpty() {
    return keysNotAvailable(_descriptor, "initializeAsEmpty");
}

Status BtreeBasedAccessMethod::touch(const BSONObj&) {
    return keysNotAvailable(_descriptor, "touch");
}

Status BtreeBasedAccessMethod::validate(long long* numKeys) {
    *numKeys = 0;
    return keysNotAvailable(_descriptor, "validate");
}

IndexAccessMethod* BtreeBasedAccessMethod::initiateBulk() {
    return nullptr;
}

Status BtreeBasedAccessMethod::commitBulk(IndexAccessMethod*, bool, std::set<DiskLoc>*) {
    return keysNotAvailable(_descriptor, "commitBulk");
}

DiskLoc BtreeBasedAccessMethod::findSingle(const BSONObj&) const {
    // "Not found" would be a wrong answer; refuse instead.
    uassertStatusOK(keysNotAvailable(_descriptor, "findSingle"));
    return DiskLoc();
}

}  // namespace telvo
