// The records every planning step shares: the parameters with which a
// caller asks for a plan (QueryPlannerParams and its option bits), the
// planner's description of one index (IndexEntry), and the two server
// parameters of query planning. During planning an index is identified by
// its number: its position in the list of index entries being planned with.
//
// IndexEntry and QueryPlannerParams are plain values owned by the caller of
// the planner and used by one thread. The two server parameters may be read
// from any thread while a parameter command changes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

struct IndexEntry {
    IndexEntry(const BSONObj& kp, bool mk, bool sp, const std::string& n, const BSONObj& io)
        : keyPattern(kp), multikey(mk), sparse(sp), name(n), infoObj(io) {}

    // "kp: " and the key pattern, then " multikey", " sparse" and " io: "
    // with the description, each only when it applies.
    std::string toString() const;

    BSONObj keyPattern;
    // Some document produced several keys.
    bool multikey;
    bool sparse;
    std::string name;
    // The index's whole description.
    BSONObj infoObj;
};

struct QueryPlannerParams {
    enum Options : std::uint64_t {
        DEFAULT = 0,
        // No collection scan merely because nothing else was found (nor for
        // tailable or $natural-hinted queries).
        NO_TABLE_SCAN = 1,
        // A collection scan even when indexed solutions exist (still not for
        // geo-near, text or hinted queries).
        INCLUDE_COLLSCAN = 1 << 1,
        // Every solution gets a sharding filter.
        INCLUDE_SHARD_FILTER = 1 << 2,
        // Solutions that would sort in memory are refused.
        NO_BLOCKING_SORT = 1 << 3,
        // One query may be answered by several indexes intersected.
        INDEX_INTERSECTION = 1 << 4,
        // A keep-mutations stage where documents changed during the run
        // could otherwise be lost.
        KEEP_MUTATIONS = 1 << 5,
        // The query is planned for the count command.
        COUNT_QUERY = 1 << 6,
    };

    std::uint64_t options = DEFAULT;
    // Every index of the collection, in catalog order.
    std::vector<IndexEntry> indices;
    // Set together with INCLUDE_SHARD_FILTER.
    BSONObj shardKey;
    // indices holds only what an index filter allows for the query's shape;
    // the query's own hint is then ignored.
    bool indexFiltersApplied = false;
};

// "DEFAULT " for 0, else "NO_TABLE_SCAN ", "INCLUDE_COLLSCAN ",
// "INCLUDE_SHARD_FILTER " and "NO_BLOCKING_SORT" for the bits set, in that
// order; the other bits add nothing.
std::string optionString(std::uint64_t options);

// The server parameter "enableIndexIntersection" (default true).
bool indexIntersectionEnabled();
// The server parameter "verboseQueryLogging" (default false): planning
// writes its log lines only while it is true.
bool verboseQueryLogging();
// Switch "verboseQueryLogging" off or on; each answers the previous value.
bool turnOffVerboseQueryLogging();
bool turnOnVerboseQueryLogging();

}  // namespace telvo
