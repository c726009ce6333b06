// StageType: one enumeration naming both the kinds of query solution node
// and the kinds of execution stage built from them. The values are fixed;
// stageTypeString gives the name that explain output uses.
#pragma once

namespace telvo {

enum StageType {
    STAGE_AND_HASH = 0,
    STAGE_AND_SORTED = 1,
    STAGE_COLLSCAN = 2,
    STAGE_COUNT = 3,
    STAGE_DISTINCT = 4,
    STAGE_KEEP_MUTATIONS = 5,
    STAGE_FETCH = 6,
    STAGE_GEO_2D = 7,
    STAGE_GEO_NEAR_2D = 8,
    STAGE_GEO_NEAR_2DSPHERE = 9,
    STAGE_IXSCAN = 10,
    STAGE_LIMIT = 11,
    STAGE_OR = 12,
    STAGE_PROJECTION = 13,
    STAGE_SHARDING_FILTER = 14,
    STAGE_SKIP = 15,
    STAGE_SORT = 16,
    STAGE_SORT_MERGE = 17,
    STAGE_TEXT = 18,
};

// The explain name ("IXSCAN", "SORT_MERGE", ...); null for STAGE_COUNT and
// for a value outside the enumeration.
const char* stageTypeString(StageType type);

}  // namespace telvo
