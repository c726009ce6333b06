/*
 * Static initialisation registers the maker, which builds a planning state from the string it is
 * given. The two getters downcast the query state held in a collection's info cache, so a state of
 * another type, or none, trips the invariant instead of reaching the caller.
 */
#include "telvo/db/query/collection_planning_state.h"

#include <memory>

#include "telvo/db/catalog/collection.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

std::unique_ptr<CollectionQueryState> makePlanningState(const std::string& ns) {
    return std::make_unique<CollectionPlanningState>(ns);
}

const bool registered = [] {
    setCollectionQueryStateMaker(&makePlanningState);
    return true;
}();

CollectionPlanningState* planningStateOf(Collection* collection) {
    auto* const state = dynamic_cast<CollectionPlanningState*>(collection->infoCache()->queryState());
    invariant(state);
    return state;
}

}  // namespace

PlanCache* getPlanCache(Collection* collection) {
    return planningStateOf(collection)->planCache();
}

QuerySettings* getQuerySettings(Collection* collection) {
    return planningStateOf(collection)->querySettings();
}

}  // namespace telvo
