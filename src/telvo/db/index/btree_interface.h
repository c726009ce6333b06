// BtreeInterface: the seam between the index access layer and the on-disk
// B-tree, whose operations exist once per bucket version (version 0 with BSON
// keys, version 1 with compact keys). Every operation takes the index's
// catalog entry and a bucket location, views that location as a bucket of
// the implementation's version through the entry's record store and forwards
// to the bucket code, converting the key where the bucket needs it.
//
// There is one implementation object per version, constant and shared by all
// indexes of that version for the life of the process (interfaceForVersion).
// They keep no state; the caller holds the database lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <span>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BSONElement;
class IndexCatalogEntry;
class Ordering;
class PreparedIndexKey;

class BtreeInterface {
public:
    virtual ~BtreeInterface() = default;

    // The process-wide interface of an index version; null for any version
    // but 0 and 1.
    static const BtreeInterface* interfaceForVersion(int version);

    // Inserts (key, record) below bucket (normally the root). Duplicate keys
    // of other records raise 11000 unless dupsAllowed; the very same entry
    // raises 10287. A too-large key is logged and refused: the answer is
    // then the refusal (17280 at top level), which the caller turns into a
    // failure or not; OK otherwise.
    virtual Status insert(IndexCatalogEntry* btreeState,
                          const DiskLoc& bucket,
                          const DiskLoc& record,
                          const BSONObj& key,
                          bool dupsAllowed,
                          bool toplevel) const = 0;

    // True when the (key, record) entry was found and removed.
    virtual bool unindex(IndexCatalogEntry* btreeState,
                         const DiskLoc& bucket,
                         const BSONObj& key,
                         const DiskLoc& record) const = 0;

    // The bucket and position of (key, record) when present (found set),
    // else of the nearest entry after it in the direction, else null.
    virtual DiskLoc locate(IndexCatalogEntry* btreeState,
                           const DiskLoc& bucket,
                           const BSONObj& key,
                           int& keyPosition,
                           bool& found,
                           const DiskLoc& record,
                           int direction) const = 0;

    // True when an equal key belongs to a record other than the given one.
    virtual bool isDuplicateKey(IndexCatalogEntry* btreeState,
                                const DiskLoc& bucket,
                                const BSONObj& key,
                                const DiskLoc& record) const = 0;

    // The seeks of BtreeBucket::descendToBound and advanceToBound from
    // bucket, with encodedBound (null, or the bound encoded as they take it)
    // handed on.
    virtual void seekToBounds(IndexCatalogEntry* btreeState,
                              DiskLoc& bucket,
                              int& keyPosition,
                              const BSONObj& keyBegin,
                              int keyBeginLen,
                              bool afterKey,
                              std::span<const BSONElement* const> keyEnd,
                              std::span<const bool> keyEndInclusive,
                              int direction,
                              std::pair<DiskLoc, int>& bestParent,
                              const char* encodedBound) const = 0;

    virtual void skipToBounds(IndexCatalogEntry* btreeState,
                              DiskLoc& bucket,
                              int& keyPosition,
                              const BSONObj& keyBegin,
                              int keyBeginLen,
                              bool afterKey,
                              std::span<const BSONElement* const> keyEnd,
                              std::span<const bool> keyEndInclusive,
                              int direction,
                              const char* encodedBound) const = 0;

    // "E11000 duplicate key error index: <ns>  dup key: <key>".
    virtual std::string duplicateKeyMessage(IndexCatalogEntry* btreeState,
                                            const DiskLoc& bucket,
                                            const BSONObj& key) const = 0;

    // The next key position in the direction, unused keys included; null
    // past the end. caller names the caller in the failure message.
    virtual DiskLoc advance(IndexCatalogEntry* btreeState,
                            const DiskLoc& bucket,
                            int& keyPosition,
                            int direction,
                            const char* caller) const = 0;

    // Walks and checks the tree below bucket; the number of used keys.
    virtual long long validateTree(IndexCatalogEntry* btreeState,
                                   const DiskLoc& bucket,
                                   const BSONObj& keyPattern) const = 0;

    // The key count of the bucket (the root's when given head()).
    virtual int rootKeyCount(IndexCatalogEntry* btreeState, const DiskLoc& bucket) const = 0;

    // The position is not compared with the key count.
    virtual bool isKeyUsed(IndexCatalogEntry* btreeState, const DiskLoc& bucket, int keyPosition) const = 0;

    // The key at the position, or the empty object when the position is not
    // below the key count; user error 16738 "keyAt bucket deleted" on a freed
    // bucket (the cursor's restore relies on that code).
    virtual BSONObj keyAt(IndexCatalogEntry* btreeState, const DiskLoc& bucket, int keyPosition) const = 0;

    // Error 13000 when the position is not below the key count.
    virtual DiskLoc recordLocationAt(IndexCatalogEntry* btreeState,
                                     const DiskLoc& bucket,
                                     int keyPosition) const = 0;

    // The sign (-1, 0 or 1) of the key at the position against key, compared
    // in their stored form when both are compact version-1 keys: the sign
    // keyAt(...).woCompare(the key object, the key pattern, false) gives.
    // Nothing for a version-0 index, an entry or a key kept in BSON form, a
    // position not below the key count or a freed bucket: the caller compares
    // keyAt's object, which also raises keyAt's errors.
    virtual std::optional<int> compareKeyInPlace(IndexCatalogEntry* btreeState,
                                                 const DiskLoc& bucket,
                                                 int keyPosition,
                                                 const PreparedIndexKey& key) const = 0;

    // The bytes of the bucket, found through the index's record store with
    // the record's residency check (where a page not in memory may raise a
    // page fault). A cursor keeps them while it stands in that bucket and
    // holds its position under the lock, and reads the bucket through the
    // calls below without another lookup or check: each answers as the call
    // of the same name given the bucket's location.
    virtual const char* bucketBytes(IndexCatalogEntry* btreeState, const DiskLoc& bucket) const = 0;
    virtual DiskLoc advanceIn(const char* bucketBytes,
                              const DiskLoc& bucket,
                              int& keyPosition,
                              int direction,
                              const char* caller) const = 0;
    virtual bool isKeyUsedIn(const char* bucketBytes, int keyPosition) const = 0;
    // What one step of a scan inside a bucket finds: stepInBucketIn's answer.
    struct InBucketStep {
        // What is known of compareNeighbourIn at the position stepped to.
        enum class Neighbour {
            // It answers nothing: the neighbour lies outside the bucket's
            // keys, or the bucket is freed.
            kNone,
            // It answers order.
            kOrdered,
            // Not asked: only compareNeighbourIn, which may refuse a key,
            // can answer.
            kNotCompared,
        };
        int position = 0;
        Neighbour neighbour = Neighbour::kNotCompared;
        int order = 0;
        // isKeyUsedIn at the position.
        bool used = false;
    };
    // advanceIn's step when it stays inside the bucket with no child
    // between the two slots, together with isKeyUsedIn and, where two
    // stored keys compare in place with no refusal, compareNeighbourIn at
    // the position stepped to: one call for the commonest step of a scan.
    // False, with nothing read past the key count and *out untouched, for
    // any other step, which advanceIn takes. Nothing here refuses.
    virtual bool stepInBucketIn(const char* bucketBytes,
                                int keyPosition,
                                int direction,
                                const Ordering& ordering,
                                InBucketStep* out) const = 0;
    virtual BSONObj keyAtIn(const char* bucketBytes, int keyPosition) const = 0;
    // As keyAtIn, with a compact key decoded into scratch: the result then
    // views scratch and lives until scratch next changes; a key in BSON form
    // views the bucket's bytes. *recordOut receives the entry's record
    // location, as recordLocationIn gives it, read from the same slot, when
    // the position is below the key count, and nothing otherwise.
    virtual BSONObj keyAtIn(const char* bucketBytes, int keyPosition, BufBuilder& scratch,
                            std::optional<DiskLoc>* recordOut) const = 0;
    // As the keyAtIn above, the key owned: a compact key decoded into an
    // object of its own, one in BSON form copied out of the bucket.
    virtual BSONObj ownedKeyAtIn(const char* bucketBytes, int keyPosition,
                                 std::optional<DiskLoc>* recordOut) const = 0;
    virtual DiskLoc recordLocationIn(const char* bucketBytes, int keyPosition) const = 0;
    virtual std::optional<int> compareKeyInPlaceIn(const char* bucketBytes,
                                                   int keyPosition,
                                                   const PreparedIndexKey& key) const = 0;
    // The stored bytes of the key at the position, with in *available the
    // bytes of the bucket's body from them on, when the bucket is not freed,
    // the position lies below the key count, the key starts inside the body
    // and the version keeps compact keys; null otherwise. The key itself is
    // not checked.
    virtual const char* storedKeyIn(const char* bucketBytes, int keyPosition, int* available) const = 0;
    // recordLocationIn's answer for an entry whose stored key (the bytes
    // storedKeyIn answered) the caller has checked in these same bytes: read
    // from the slot, without a second walk of the key. A position that holds
    // no entry goes to recordLocationIn, which refuses it.
    virtual DiskLoc recordLocationOfCheckedKeyIn(const char* bucketBytes, int keyPosition) const = 0;
    // compareKeyInPlaceIn of the last entry of the bucket: nothing for a
    // freed bucket, one without keys or one whose key count does not fit it.
    virtual std::optional<int> compareLastKeyInPlaceIn(const char* bucketBytes,
                                                       const PreparedIndexKey& key) const = 0;
    // compareKeyInPlaceIn, with *recordOut (unless null) set to
    // recordLocationIn's answer whenever there is an answer (which the
    // comparison's check of the entry guarantees recordLocationIn gives
    // without an error), and perhaps set when there is none. keyKnownSound
    // says that the caller has seen the entry's stored key pass keyAt's
    // check in these same bytes: it is then compared without a second walk.
    virtual std::optional<int> compareKeyInPlaceIn(const char* bucketBytes,
                                                   int keyPosition,
                                                   const PreparedIndexKey& key,
                                                   bool keyKnownSound,
                                                   DiskLoc* recordOut) const = 0;

    // The entry at the position (below the key count, in a bucket not
    // freed) copied: its stored key's bytes into keyBytes (reset first) and
    // its record location into record. False, with nothing copied, for any
    // other position.
    virtual bool copyEntryIn(const char* bucketBytes, int keyPosition, InlineBufBuilder& keyBytes,
                             DiskLoc& record) const = 0;
    // The sign (-1, 0 or 1) of the entry at the position against another
    // entry, in (key, record location) order under ordering: one that
    // copyEntryIn copied, or one at otherPosition of the bucket at
    // otherBucketBytes. Both stored keys are checked as a search checks
    // them; nothing when either position is one copyEntryIn refuses.
    virtual std::optional<int> compareWithEntryIn(const char* bucketBytes,
                                                  int keyPosition,
                                                  const char* keyBytes,
                                                  const DiskLoc& record,
                                                  const Ordering& ordering) const = 0;
    virtual std::optional<int> compareWithEntryIn(const char* bucketBytes,
                                                  int keyPosition,
                                                  const char* otherBucketBytes,
                                                  int otherPosition,
                                                  const Ordering& ordering) const = 0;
    // compareWithEntryIn of the entry at keyPosition + direction against the
    // one at keyPosition of the same bucket, the neighbour a scan in
    // direction steps to inside the bucket, in one call for every step.
    virtual std::optional<int> compareNeighbourIn(const char* bucketBytes,
                                                  int keyPosition,
                                                  int direction,
                                                  const Ordering& ordering) const = 0;

    // Leaves both outputs untouched for a position out of range, a freed
    // bucket or an unused key.
    virtual void keyAndRecordLocationAt(IndexCatalogEntry* btreeState,
                                        const DiskLoc& bucket,
                                        int keyPosition,
                                        BSONObj* keyOut,
                                        DiskLoc* recordOut) const = 0;
};

}  // namespace telvo
