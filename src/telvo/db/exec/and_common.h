// What the AND stages share: the merge of a second child's member for a
// record into the member that already holds that record's data. Used on the
// thread that runs the stage tree.
#pragma once

#include "telvo/db/exec/working_set.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// Adds to dest what src knows of the same record and dest lacks: each index
// key entry whose key pattern no entry of dest has (patterns compared as
// BSONObj::equal does), in src's order, and a clone of each kind of computed
// data dest has none of. dest keeps its own document and state. Both must
// have the same location (internal assertion otherwise).
inline void mergeMembers(WorkingSetMember* dest, const WorkingSetMember& src) {
    verify(dest->hasLoc());
    verify(src.hasLoc());
    verify(dest->loc == src.loc);

    for (const IndexKeyDatum& entry : src.keyData) {
        bool present = false;
        for (const IndexKeyDatum& own : dest->keyData) {
            if (own.indexKeyPattern.equal(entry.indexKeyPattern)) {
                present = true;
                break;
            }
        }
        if (!present)
            dest->keyData.push_back(entry);
    }

    for (int kind = 0; kind < WSM_COMPUTED_NUM_TYPES; ++kind) {
        auto type = static_cast<WorkingSetComputedDataType>(kind);
        if (!dest->hasComputed(type) && src.hasComputed(type))
            dest->addComputed(src.getComputed(type)->clone());
    }
}

}  // namespace telvo
