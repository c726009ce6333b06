/*
 * Maintains an index's B-tree for every index type, taking the keys from the type's getKeys or
 * writeSingleKey. Inserts and removals go key by key through the interface of the index's version.
 * An update has two steps: validateUpdate computes the key differences into a ticket without
 * changing the tree, and update then applies that ticket. The root is read from the catalog entry
 * for each tree call, because an insertion can move it.
 */
#include "telvo/db/index/btree_based_access_method.h"

#include <memory>
#include <span>
#include <string>

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/stacktrace.h"

namespace telvo {

namespace {

// The code of the B-tree for a (key, record) entry that is already present.
constexpr int kKeyAndRecordAlreadyIndexedCode = 10287;

// The members of left that right lacks, in left's order: one merge-like walk
// over both sets.
void setDifference(const KeySet& left, const KeySet& right, std::vector<const BSONObj*>* difference) {
    // The walk is correct just when both sets are sorted in the same order, so differing key
    // patterns must stop here.
    verify(left.key_comp().order().binaryEqual(right.key_comp().order()));
    const KeySetComparator& less = left.key_comp();
    auto r = right.begin();
    for (const BSONObj& key : left) {
        // For left {1, 3, 5} and right {3, 4}: 1 is below 3 and is kept, 3 is matched and dropped,
        // and for 5 the walk passes 3 and 4 to the end, so 5 is kept. The result points into left,
        // which must outlive it unchanged.
        while (r != right.end() && less(*r, key))
            ++r;
        if (r == right.end() || less(key, *r))
            difference->push_back(&key);
    }
}

}  // namespace

BtreeBasedAccessMethod::BtreeBasedAccessMethod(IndexCatalogEntry* btreeState)
    : _btreeState(btreeState),
      _descriptor(btreeState->descriptor()),
      _interface(BtreeInterface::interfaceForVersion(btreeState->descriptor()->version())) {
    verify(0 == _descriptor->version() || 1 == _descriptor->version());
}

bool BtreeBasedAccessMethod::isUnique() const {
    // The index on _id counts as unique even when its spec does not say so.
    return IndexDescriptor::isIdPattern(_descriptor->keyPattern()) || _descriptor->unique();
}

void BtreeBasedAccessMethod::failTooLargeKeyOnWritableNode(const Status& refusal) const {
    // The refusal is thrown as an exception, which insertKeys catches and handles like any other
    // failure of the tree.
    if (!refusal.isOK() && replicationFace().isMasterForDatabase(nsToDatabaseSubstring(_descriptor->parentNS())))
        uassertFailed(refusal.location(), refusal.reason());
}

template <class Use>
auto BtreeBasedAccessMethod::withKeysOf(const BSONObj& obj, Use&& use) {
    // The single key views this frame's buffer, so use must not keep the keys after it returns. It
    // is called with a span or with a KeySet, so it has to accept both and return the same type
    // for each.
    char singleKeyBytes[kSingleKeyCapacity];
    BSONObj singleKey;
    if (writeSingleKey(obj, singleKeyBytes, kSingleKeyCapacity, &singleKey))
        return use(std::span<const BSONObj>(&singleKey, 1));
    KeySet keys;
    getKeys(obj, &keys);
    return use(keys);
}

Status BtreeBasedAccessMethod::insert(const BSONObj& obj,
                                      const DiskLoc& loc,
                                      const InsertDeleteOptions& options,
                                      long long* numInserted) {
    *numInserted = 0;
    // Keys are extracted before the tree is touched and outside insertKeys' try block, so a
    // document whose keys cannot be made throws out of insert with the index unchanged.
    return withKeysOf(obj, [&](const auto& keys) { return insertKeys(keys, obj, loc, options, numInserted); });
}

bool BtreeBasedAccessMethod::writeSingleKey(const BSONObj&, char*, int, BSONObj*) {
    return false;
}

template <class Keys>
Status BtreeBasedAccessMethod::insertKeys(const Keys& keys,
                                          const BSONObj& obj,
                                          const DiskLoc& loc,
                                          const InsertDeleteOptions& options,
                                          long long* numInserted) {
    Status ret = Status::OK();
    // The iterator is kept in hand because the rollback below needs to know how far the insertion
    // came.
    for (auto i = keys.begin(); i != keys.end(); ++i) {
        try {
            // The root moves when the tree grows, so it is read for every key.
            failTooLargeKeyOnWritableNode(
                _interface->insert(_btreeState, _btreeState->head(), loc, *i, options.dupsAllowed, true));
            ++*numInserted;
        } catch (const AssertionException& e) {
            if (e.getCode() == kKeyAndRecordAlreadyIndexedCode && !_btreeState->isReady()) {
                // A build that meets a document twice (it moved during a
                // background build) keeps the entry it already has.
                continue;
            }
            // With duplicates allowed, a failing key does not stop the others: the keys already in
            // stay, the remaining ones are still tried, and the status returned is that of the
            // last failure.
            if (options.dupsAllowed) {
                log() << " caught assertion addKeysToIndex " << _descriptor->indexNamespace()
                      << obj.getField("_id");
                ret = Status(ErrorCode::InternalError, e.what(), e.getCode());
                continue;
            }
            // Without duplicates allowed the document goes in whole or not at all. If the third of
            // three keys fails, the first two are taken out again; key i itself was never stored.
            for (auto j = keys.begin(); j != i; ++j)
                unindexOneKey(*j, loc);
            *numInserted = 0;
            // Only the B-tree's duplicate-key refusal is a duplicate; any
            // other failure (a key too large, say) keeps its own code.
            const ErrorCode::Error code =
                e.getCode() == ErrorCode::DuplicateKey ? ErrorCode::DuplicateKey : ErrorCode::InternalError;
            return Status(code, e.what(), e.getCode());
        }
    }

    // More than one key for one document makes the index multikey. This also runs when some keys
    // failed, as long as two or more went in.
    if (*numInserted > 1)
        _btreeState->setMultikey();
    return ret;
}

bool BtreeBasedAccessMethod::unindexOneKey(const BSONObj& key, const DiskLoc& loc) {
    try {
        return _interface->unindex(_btreeState, _btreeState->head(), key, loc);
    } catch (const AssertionException& e) {
        log() << "Assertion failure: _unindex failed " << _descriptor->indexNamespace();
        log() << "Assertion failure: _unindex failed: " << e.what();
        log() << "  obj:" << loc.obj().toString();
        log() << "  key:" << key.toString();
        log() << "  dl:" << loc.toString();
        logStackTrace();
        return false;
    }
}

Status BtreeBasedAccessMethod::remove(const BSONObj& obj,
                                      const DiskLoc& loc,
                                      const InsertDeleteOptions& options,
                                      long long* numDeleted) {
    KeySet keys;
    getKeys(obj, &keys);
    *numDeleted = 0;

    for (const BSONObj& key : keys) {
        // A key that is not found does not fail the removal: the result is OK either way, and the
        // caller can compare numDeleted with what it expected.
        if (unindexOneKey(key, loc)) {
            ++*numDeleted;
        } else if (options.logIfError) {
            log() << "unindex failed (key too big?) " << _descriptor->indexNamespace() << " key: " << key << " "
                  << loc.obj().getField("_id").toString();
        }
    }
    return Status::OK();
}

Status BtreeBasedAccessMethod::validateUpdate(const BSONObj& from,
                                              const BSONObj& to,
                                              const DiskLoc& loc,
                                              const InsertDeleteOptions& options,
                                              UpdateTicket* ticket) {
    auto* data = new BtreeBasedPrivateUpdateData();
    // The ticket owns the data before any key is extracted, so it is freed even if getKeys throws.
    ticket->_indexSpecificUpdateData.reset(data);

    getKeys(from, &data->oldKeys);
    getKeys(to, &data->newKeys);
    data->loc = loc;
    data->dupsAllowed = options.dupsAllowed;

    // With old keys {1, 2} and new keys {2, 3}, removed is {1} and added is {3}. Both lists point
    // into the two key sets held by the ticket, which must stay as they are until update has run.
    setDifference(data->oldKeys, data->newKeys, &data->removed);
    setDifference(data->newKeys, data->oldKeys, &data->added);

    // Keys that the document already had are not looked up again; a conflict can come just from
    // the added ones. Finding it here leaves the tree unchanged.
    if (!data->added.empty() && isUnique() && !options.dupsAllowed) {
        for (const BSONObj* key : data->added) {
            if (_interface->isDuplicateKey(_btreeState, _btreeState->head(), *key, loc)) {
                ticket->_isValid = false;
                return Status(ErrorCode::DuplicateKey,
                              _interface->duplicateKeyMessage(_btreeState, _btreeState->head(), *key));
            }
        }
    }

    ticket->_isValid = true;
    return Status::OK();
}

// Applies a ticket made by this class's validateUpdate; the cast below relies on that type.
// numUpdated reports the added keys and not the removed ones.
Status BtreeBasedAccessMethod::update(const UpdateTicket& ticket, long long* numUpdated) {
    if (!ticket._isValid)
        return Status(ErrorCode::InternalError, "Invalid updateticket in update");

    auto* data = static_cast<BtreeBasedPrivateUpdateData*>(ticket._indexSpecificUpdateData.get());

    // This is the number of new keys: from {1, 2} to {2, 3} it is 2 - 1 + 1 = 2, so the index
    // becomes multikey. The subtraction cannot wrap, since every removed key is one of the old
    // ones.
    if (data->oldKeys.size() - data->removed.size() + data->added.size() > 1)
        _btreeState->setMultikey();

    // Every added key goes in before any removed key goes out, so a reader
    // never finds the document missing from the index.
    for (const BSONObj* key : data->added)
        failTooLargeKeyOnWritableNode(
            _interface->insert(_btreeState, _btreeState->head(), data->loc, *key, data->dupsAllowed, true));
    for (const BSONObj* key : data->removed)
        _interface->unindex(_btreeState, _btreeState->head(), *key, data->loc);

    *numUpdated = static_cast<long long>(data->added.size());
    return Status::OK();
}

// The cursor is allocated here and handed over; the caller must delete it.
Status BtreeBasedAccessMethod::newCursor(IndexCursor** out) const {
    *out = new BtreeIndexCursor(_btreeState, _interface);
    return Status::OK();
}

Status BtreeBasedAccessMethod::initializeAsEmpty() {
    // A head that is already set belongs to an existing tree, and setting a new one would cut the
    // index off from its entries.
    if (!_btreeState->head().isNull())
        return Status(ErrorCode::InternalError, "index already initialized");
    const int version = _descriptor->version();
    if (version != 0 && version != 1)
        return Status(ErrorCode::InternalError, "invalid index number");
    const DiskLoc root = version == 0 ? BtreeBucket<BtreeData_V0>::allocateBucket(_btreeState)
                                      : BtreeBucket<BtreeData_V1>::allocateBucket(_btreeState);
    _btreeState->setHead(root);
    return Status::OK();
}

DiskLoc BtreeBasedAccessMethod::findSingle(const BSONObj& key) const {
    // The lookup goes straight to the bucket type of the index's version, since the two versions
    // store their buckets in different layouts.
    const DiskLoc& head = _btreeState->head();
    const int version = _descriptor->version();
    if (version == 0)
        return BtreeBucket<BtreeData_V0>::bucketAt(head)->findSingle(_btreeState, head, key);
    verify(version == 1);
    return BtreeBucket<BtreeData_V1>::bucketAt(head)->findSingle(_btreeState, head, key);
}

Status BtreeBasedAccessMethod::touch(const BSONObj& obj) {
    // The position found is thrown away. The purpose is the descent itself, which reads the
    // buckets on the path to each key.
    withKeysOf(obj, [this](const auto& keys) {
        for (const BSONObj& key : keys) {
            int keyPosition;
            bool found;
            _interface->locate(_btreeState, _btreeState->head(), key, keyPosition, found, DiskLoc(), 1);
        }
    });
    return Status::OK();
}

Status BtreeBasedAccessMethod::validate(long long* numKeys) {
    *numKeys = _interface->validateTree(_btreeState, _btreeState->head(), _descriptor->keyPattern());
    return Status::OK();
}

}  // namespace telvo
