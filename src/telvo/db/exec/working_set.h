// WorkingSet: the members that the stages of one plan-stage tree hand each
// other by id (WorkingSetID). Created empty; one instance is shared by every
// stage of a tree and deleted by whoever owns the tree, after the tree.
//
// Used by the one thread that runs the tree.
#pragma once

namespace telvo {

class WorkingSet {
public:
    WorkingSet() = default;
    WorkingSet(const WorkingSet&) = delete;
    WorkingSet& operator=(const WorkingSet&) = delete;
};

}  // namespace telvo
