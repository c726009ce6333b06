// CollectionPlanningState: the query area's state of one collection, its
// plan cache and its query settings (the index filters), kept in the
// collection's info cache as its CollectionQueryState. Every collection
// has one: the query area registers its maker at start-up.
#pragma once

#include <string>

#include "telvo/db/catalog/collection_query_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_settings.h"

namespace telvo {

class Collection;

class CollectionPlanningState final : public CollectionQueryState {
public:
    explicit CollectionPlanningState(const std::string& ns) : _planCache(ns) {}

    void noteWriteOperation() override {
        _planCache.noteWriteOperation();
    }
    void clear() override {
        _planCache.clear();
    }

    PlanCache* planCache() {
        return &_planCache;
    }
    QuerySettings* querySettings() {
        return &_querySettings;
    }

private:
    PlanCache _planCache;
    QuerySettings _querySettings;
};

// The plan cache and the query settings of a collection, owned by it.
PlanCache* getPlanCache(Collection* collection);
QuerySettings* getQuerySettings(Collection* collection);

}  // namespace telvo
