// The blocking sort of a plan: SortStageKeyGenerator (sort_key_generator.h
// of the query folder) turns a document into its sort key, and SortStage buffers every result of its child with that
// key, sorts them when the child is exhausted and hands them out in order.
//
// Documents are ordered as an index over the sort pattern would order them:
// an array field contributes the first of its elements, in the pattern's
// order, that the query's predicates on that field admit (the first element
// when none is). A pattern field may instead be {$meta: "textScore"}: the
// member's text score, higher first. Equal sort keys come out by record
// location, file number then offset, whatever the pattern's directions; a
// member without a location orders before every located one.
//
// With a limit the stage keeps only the best results (one for limit 1, a
// bounded ordered set for more) and frees every displaced or refused member
// at once. The buffered documents are charged their BSON size plus 8 bytes
// each; once the charge exceeds 32 MiB the stage answers FAILURE for good,
// without a member and without a message. Nothing is spilled to disk.
//
// A buffered member whose record is invalidated (deleted or moved) during a
// yield gets an owned copy of its document and loses its location; it keeps
// its place in the order and is not flagged for review.
//
// Owns its child and key generator; the working set is the caller's. One
// thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/stage_memory_limit.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/index/btree_key_generator.h"
#include "telvo/db/query/sort_key_generator.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

// The sort key of a member holding a document: keys.makeSortKey of its
// document with the member's text score, 0 when it has none.
BSONObj makeSortKey(const SortStageKeyGenerator& keys, const WorkingSetMember& member);

struct SortStageParams {
    BSONObj pattern;
    // The query's filter document, used only to choose among array elements.
    BSONObj query;
    // 0 for no limit; else only the first limit results in sort order.
    int limit = 0;
};

// The sort stage's statistics. Explain shows the field as "forcedFetches".
struct SortStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<SortStats>(*this);
    }

    // Buffered members whose document was fetched because their record was
    // invalidated.
    uint64_t forcedFetches = 0;
};

class SortStage : public SingleChildStage {
public:
    SortStage(const SortStageParams& params, WorkingSet* ws, PlanStage* child);
    ~SortStage() override;

    // The first call builds the key generator and answers NEED_TIME without
    // working the child; the child's NEED_FETCH, DEAD and FAILURE pass up.
    StageState work(WorkingSetID* out) override;
    // While a limited sort loads, its child's results are offered to the
    // test that refuses a result from its key's one number, so that a
    // refused one costs no member; otherwise work's own answers. offer is
    // never asked: the stage hands out only results it sorted.
    StageState workOffering(int maxWorks, int* worked, ResultOffer& offer, WorkingSetID* out) override;
    bool worksInBatches() const override {
        return true;
    }
    bool isEOF() override;
    // Passes the call to the child, then fetches a buffered member at dl.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // A sort key that is one number under the empty name, read out so that
    // keys of the same number type compare without reaching their bytes.
    struct SortNumber {
        // NumberInt, NumberLong or NumberDouble (never NaN); EOO for any
        // other key.
        BSONType type = EOO;
        union {
            long long integer = 0;
            double real;
        };

        static SortNumber of(const BSONObj& key);
        // The number of the key {"": value}.
        static SortNumber ofValue(const BSONElement& value);
    };

    struct SortBufferItem {
        WorkingSetID wsid;
        BSONObj sortKey;
        // The member's location when it was buffered, else the null location.
        DiskLoc loc;
        SortNumber number;
    };

    // Whether a goes before b: by sort key, then by buffered location.
    class SortItemComparator {
    public:
        explicit SortItemComparator(const BSONObj& pattern);
        bool operator()(const SortBufferItem& a, const SortBufferItem& b) const;
        // Whether an item whose key is number, of b's number type, at loc
        // goes before b: what operator() answers for it.
        bool numberGoesBefore(const SortNumber& number, const DiskLoc& loc, const SortBufferItem& b) const;

    private:
        // The order of two keys that are numbers of one type.
        int numberOrder(const SortNumber& a, const SortNumber& b) const;

        BSONObj _pattern;
        // Whether the pattern's first field is descending.
        bool _firstDescending;
    };

    // The child's results offered to a loading limited sort.
    class RefusalOffer final : public ResultOffer {
    public:
        explicit RefusalOffer(const SortStage& stage) : _stage(stage) {}
        bool takesMember(const DiskLoc& loc, const BSONObj& obj) override {
            return !_stage.refusedBeforeItsKey(obj, loc);
        }

    private:
        const SortStage& _stage;
    };

    // What work does with the child's answer while loading.
    StageState takeChildAnswer(StageState code, WorkingSetID id, WorkingSetID* out);
    // takeChildAnswer for a result of the child, the member id.
    StageState takeChildResult(WorkingSetID id);
    // The kept item a new result must go before to be kept, once a limited
    // buffer is full; null otherwise.
    const SortBufferItem* worstKept() const;
    // Whether a full limited buffer refuses a result whose document is obj,
    // at loc (the null location for none), decided from its key's one
    // number without building the key; false when undecided.
    bool refusedBeforeItsKey(const BSONObj& obj, const DiskLoc& loc) const;
    // Buffers an item, tracking its member's location while it is kept.
    void addToBuffer(SortBufferItem item);
    // Records the location of a member that takes a place in the buffer.
    void track(WorkingSetID wsid);
    // Frees a buffered member that lost its place, dropping its location
    // first.
    void discard(WorkingSetID wsid);
    // The charge of a buffered member.
    std::uint64_t chargeOf(WorkingSetID wsid) const;

    WorkingSet* _ws;
    BSONObj _pattern;
    BSONObj _query;
    int _limit;

    std::unique_ptr<SortStageKeyGenerator> _sortKeyGen;
    std::unique_ptr<SortItemComparator> _cmp;
    bool _sorted = false;
    // The buffer while loading without a limit or with limit 1; the sorted
    // output in every mode.
    std::vector<SortBufferItem> _data;
    // The buffer while loading with a limit above 1. Items that compare
    // equal (same key, no location) are kept side by side while there is
    // room, the earlier first.
    std::unique_ptr<std::multiset<SortBufferItem, SortItemComparator>> _dataSet;
    std::vector<SortBufferItem>::const_iterator _resultIterator;
    // The buffered members that have a location, until they are returned,
    // displaced or fetched.
    std::unordered_map<DiskLoc, WorkingSetID, DiskLoc::Hasher> _wsidByDiskLoc;
    std::uint64_t _memUsage = 0;
    SortStats _specificStats;
};

}  // namespace telvo
