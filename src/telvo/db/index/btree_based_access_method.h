// BtreeBasedAccessMethod: the access method that every index type derives
// from. It keeps the index's keys in the B-tree of the index's version (0 or
// 1), reached through that version's BtreeInterface; each index type only
// says how a document becomes keys (getKeys). Insertion, removal, two-phase
// update, bulk build, validation and cursors are shared here.
//
// Owned by the catalog entry it was made for; the entry, its descriptor and
// the interface outlive it. Used under the locks the caller holds; no state
// of its own beyond what construction fixes.
#pragma once

#include <vector>

#include "telvo/db/catalog/index_access_method.h"

namespace telvo {

class BtreeBulk;
class BtreeInterface;
class CurOp;
class IndexCatalogEntry;
class IndexDescriptor;

class BtreeBasedAccessMethod : public IndexAccessMethod {
public:
    // Failed assertion unless the descriptor's version is 0 or 1.
    explicit BtreeBasedAccessMethod(IndexCatalogEntry* btreeState);
    ~BtreeBasedAccessMethod() override = default;

    Status insert(const BSONObj& obj,
                  const DiskLoc& loc,
                  const InsertDeleteOptions& options,
                  long long* numInserted) override;
    Status remove(const BSONObj& obj,
                  const DiskLoc& loc,
                  const InsertDeleteOptions& options,
                  long long* numDeleted) override;
    Status validateUpdate(const BSONObj& from,
                          const BSONObj& to,
                          const DiskLoc& loc,
                          const InsertDeleteOptions& options,
                          UpdateTicket* ticket) override;
    Status update(const UpdateTicket& ticket, long long* numUpdated) override;
    Status newCursor(IndexCursor** out) const override;
    Status initializeAsEmpty() override;
    Status touch(const BSONObj& obj) override;
    Status validate(long long* numKeys) override;
    // Null when the root bucket already holds keys.
    IndexAccessMethod* initiateBulk() override;
    // Replaces the (empty) tree by one built bottom-up from the bulk
    // builder's sorted keys. Exceptions of the build (interruption,
    // duplicates without dropDups, 10092 for too many duplicates) propagate,
    // leaving the index without a tree.
    Status commitBulk(IndexAccessMethod* bulk, bool mayInterrupt, std::set<DiskLoc>* dupsToDrop) override;

    // The record of the first used entry whose key equals key, or null.
    virtual DiskLoc findSingle(const BSONObj& key) const;

    // The document's keys under this index type's rules.
    virtual void getKeys(const BSONObj& obj, KeySet* keys) = 0;
    // True when the document has exactly the one key getKeys would give and
    // the index type writes it into buffer (capacity bytes), which *key then
    // views; false otherwise, and getKeys tells the keys. This type's answer
    // is always false.
    virtual bool writeSingleKey(const BSONObj& obj, char* buffer, int capacity, BSONObj* key);

    IndexCatalogEntry* btreeState() const {
        return _btreeState;
    }
    const IndexDescriptor* descriptor() const {
        return _descriptor;
    }

    // What validateUpdate keeps in the ticket for update.
    class BtreeBasedPrivateUpdateData : public UpdateTicket::PrivateUpdateData {
    public:
        KeySet oldKeys;
        KeySet newKeys;
        std::vector<const BSONObj*> removed;
        std::vector<const BSONObj*> added;
        DiskLoc loc;
        bool dupsAllowed = false;
    };

protected:
    IndexCatalogEntry* const _btreeState;
    const IndexDescriptor* const _descriptor;
    const BtreeInterface* const _interface;

private:
    // True when the (key, record) entry was found and removed; a failure of
    // the tree is logged, never thrown.
    bool unindexOneKey(const BSONObj& key, const DiskLoc& loc);

    // An index whose keys are unique among records.
    bool isUnique() const;

    // The B-tree refused a key too large to index with refusal (when not
    // OK): the write fails with its code and text on a node that accepts
    // writes for the index's database; elsewhere (a secondary, a slave) the
    // write goes on without the key, since the node that took the write
    // decided.
    void failTooLargeKeyOnWritableNode(const Status& refusal) const;

    // The room insert gives a key that writeSingleKey writes: an ObjectId or
    // a number with its type byte, name and the key's framing, with room
    // for a short string.
    static constexpr int kSingleKeyCapacity = 64;
    // use(keys) over obj's keys, in getKeys' order, and its result: a
    // document of one small key (an _id that is a number or an ObjectId,
    // say) has it written on this frame, with no key set to build; any
    // other gets the set getKeys makes.
    template <class Use>
    auto withKeysOf(const BSONObj& obj, Use&& use);
    // insert's entries for the keys of obj, each key in turn, the failure
    // of one handled as insert says.
    template <class Keys>
    Status insertKeys(const Keys& keys,
                      const BSONObj& obj,
                      const DiskLoc& loc,
                      const InsertDeleteOptions& options,
                      long long* numInserted);

    // The second and third phases of commitBulk for bucket version V.
    template <class V>
    void buildBottomUp(BtreeBulk* bulk, std::set<DiskLoc>* dupsToDrop, CurOp* op, bool mayInterrupt);
};

}  // namespace telvo
