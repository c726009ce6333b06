// StageBuilder: turns a QuerySolution into a tree of execution stages over
// one working set, one stage per solution node with the node's parameters
// copied; index descriptors are looked up in the current operation's
// collection catalog by key pattern.
//
// Stateless; called on the thread that holds the collection's lock and has
// a current client context. The stages point at the solution's filters, so
// the solution must outlive the stage tree built from it.
#pragma once

namespace telvo {

class PlanStage;
class QuerySolution;
class WorkingSet;

class StageBuilder {
public:
    // On success *rootOut and *wsOut receive the new stage tree and its
    // working set, both owned by the caller. False (with a warning naming
    // the node, where there is one) for a solution without root, a node kind
    // without a stage, a missing collection or index, a text index that is
    // missing or not unique, a text prefix or query that cannot be derived,
    // or any failing child; nothing built is left behind and the outputs are
    // untouched.
    static bool build(const QuerySolution& solution, PlanStage** rootOut, WorkingSet** wsOut);
};

}  // namespace telvo
