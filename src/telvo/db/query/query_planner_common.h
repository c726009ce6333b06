// QueryPlannerCommon: small tree operations shared by the planner's parts:
// finding a match-expression node of a kind, reversing the scan directions
// of a solution tree, and negating a sort pattern.
//
// Stateless; each call works on the tree it is given, on the caller's thread.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

class QuerySolutionNode;

class QueryPlannerCommon {
public:
    // Whether root or a node below it (pre-order) has the kind; the first
    // such node goes to *found when asked.
    static bool hasNode(const MatchExpression* root,
                        MatchExpression::MatchType type,
                        const MatchExpression** found = nullptr) {
        return hasNodeOfType(root, type, found);
    }

    // Turns every index scan of the tree around (direction, bounds) and
    // negates the pattern of every merge sort. A tree holding a SortNode is
    // a caller error (internal assertion).
    static void reverseScanDirections(QuerySolutionNode* node);

    // The pattern with every value replaced by the negation of its 32-bit
    // integer value: {a: 1, b: -1} gives {a: -1, b: 1}.
    static BSONObj negateSortPattern(const BSONObj& pattern);
};

}  // namespace telvo
