// BtreeBulk: the bulk builder that a B-tree based access method hands out
// (initiateBulk) for a foreground build into an empty index. It collects
// every (key, record) pair of the collection in an external sorter; the
// access method's commitBulk then writes the sorted pairs bottom-up into a
// new tree. Of the access-method operations only insert, initiateBulk and
// commitBulk work on it; the others refuse.
//
// BtreeExternalSortComparisonV0/V1 order the pairs by the key comparison of
// the index version under the key pattern's ordering, then by record
// location, so that among equal keys the lowest record comes first.
//
// The caller of initiateBulk owns the builder; the real access method
// outlives it. One thread (the build's) uses it, under the build's locks.
#pragma once

#include <cstdint>
#include <memory>

#include "telvo/bson/ordering.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/sorter/external_sort_comparison.h"

namespace telvo {

class BSONObjExternalSorter;
class BtreeBasedAccessMethod;

// What both versions' comparisons hold: the ordering of the key pattern.
class BtreeExternalSortComparison : public ExternalSortComparison {
public:
    explicit BtreeExternalSortComparison(const Ordering& ordering) : _ordering(ordering) {}

protected:
    const Ordering _ordering;
};

class BtreeExternalSortComparisonV0 : public BtreeExternalSortComparison {
public:
    using BtreeExternalSortComparison::BtreeExternalSortComparison;
    int compare(const ExternalSortDatum& left, const ExternalSortDatum& right) const override;
};

class BtreeExternalSortComparisonV1 : public BtreeExternalSortComparison {
public:
    using BtreeExternalSortComparison::BtreeExternalSortComparison;
    int compare(const ExternalSortDatum& left, const ExternalSortDatum& right) const override;
};

class BtreeBulk : public IndexAccessMethod {
public:
    // The budget of the sorter's memory before it spills to "_tmp".
    static constexpr std::int32_t kSortMemoryLimitBytes = 100 * 1024 * 1024;

    // Failed assertion for an index version other than 0 and 1.
    explicit BtreeBulk(BtreeBasedAccessMethod* real);
    ~BtreeBulk() override;

    // Adds every key of the document with the record to the sorter; the
    // options are not consulted and numInserted may be null.
    Status insert(const BSONObj& obj,
                  const DiskLoc& loc,
                  const InsertDeleteOptions& options,
                  long long* numInserted) override;

    // Failed assertion "this == bulk" for another builder; does nothing else.
    Status commitBulk(IndexAccessMethod* bulk, bool mayInterrupt, std::set<DiskLoc>* dupsToDrop) override;
    IndexAccessMethod* initiateBulk() override {
        return this;
    }

    // InternalError "cannot use bulk for this yet".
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

private:
    friend class BtreeBasedAccessMethod;

    BtreeBasedAccessMethod* const _real;
    // Declared first so that it outlives the sorter that calls it.
    std::shared_ptr<ExternalSortComparison> _comparison;
    std::shared_ptr<BSONObjExternalSorter> _sorter;
    std::uint64_t _docsInserted = 0;
    std::uint64_t _keysInserted = 0;
    bool _isMultikey = false;
};

}  // namespace telvo
