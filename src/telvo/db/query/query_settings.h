// QuerySettings: a collection's index filters. A filter restricts, for one
// query shape (the canonical query's plan-cache key), the indexes the
// planner may consider to those whose key pattern is on its list. The
// collection's info cache owns one QuerySettings per collection; it starts
// empty, and filters live only in memory, for the life of that object.
//
// Every operation holds the settings' mutex for its whole look-up or
// change, so query threads may read while command threads set and clear;
// callers get owned copies and use them without a lock.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/canonical_query.h"

namespace telvo {

// What a look-up hands the caller: owned copies of the allowed key
// patterns, in the order they were set.
struct AllowedIndices {
    explicit AllowedIndices(const std::vector<BSONObj>& indexKeyPatterns);

    std::vector<BSONObj> indexKeyPatterns;
};

// One filter: the query, sort and projection it was set with, and the
// allowed key patterns in order; all owned copies.
struct AllowedIndexEntry {
    AllowedIndexEntry(const BSONObj& query, const BSONObj& sort, const BSONObj& projection,
                      const std::vector<BSONObj>& indexKeyPatterns);

    std::unique_ptr<AllowedIndexEntry> clone() const;

    BSONObj query;
    BSONObj sort;
    BSONObj projection;
    std::vector<BSONObj> indexKeyPatterns;
};

class QuerySettings {
public:
    QuerySettings() = default;

    QuerySettings(const QuerySettings&) = delete;
    QuerySettings& operator=(const QuerySettings&) = delete;

    // True with a new AllowedIndices in *allowedIndicesOut when the query's
    // shape has a filter; false with *allowedIndicesOut reset otherwise.
    // allowedIndicesOut must not be null.
    bool getAllowedIndices(const CanonicalQuery& query,
                           std::unique_ptr<AllowedIndices>* allowedIndicesOut) const;

    // Copies of every filter, in no particular order.
    std::vector<std::unique_ptr<AllowedIndexEntry>> listAllowedIndices() const;

    // Sets the filter of the query's shape, replacing an existing one.
    void setAllowedIndices(const CanonicalQuery& query, const std::vector<BSONObj>& indexes);

    // Removes the filter of the query's shape, if it has one.
    void removeAllowedIndices(const CanonicalQuery& query);

    void clearAllowedIndices();

private:
    mutable std::mutex _mutex;
    std::unordered_map<PlanCacheKey, std::unique_ptr<AllowedIndexEntry>> _allowedIndexEntryMap;
};

}  // namespace telvo
