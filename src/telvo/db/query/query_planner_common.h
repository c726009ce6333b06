// Tree operations the planner's access, analysis and planning steps share.
// They keep no state.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

struct QuerySolutionNode;

class QueryPlannerCommon {
public:
    // Turns every index scan of the tree around: its direction, its bounds
    // and the sort of every merge sort above it. A blocking sort in the tree
    // is an internal error, as are bounds that do not suit the new
    // direction.
    static void reverseScanDirections(QuerySolutionNode* node);

    // The pattern with every value negated as a 32-bit integer: {a: 1, b: -1}
    // gives {a: -1, b: 1}; a value that is not a number counts as 0.
    static BSONObj negateSortPattern(const BSONObj& pattern);
};

}  // namespace telvo
