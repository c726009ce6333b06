// QuerySettings: a collection's index filters, which restrict, per query
// shape, the indexes the planner may consider. The collection's info cache
// owns one per collection; it starts empty and the filters do not survive
// the collection object. No query shape has a filter: the settings hold no
// table of filters, so the planner may consider every index.
#pragma once

namespace telvo {

class QuerySettings {
public:
    QuerySettings() = default;

    QuerySettings(const QuerySettings&) = delete;
    QuerySettings& operator=(const QuerySettings&) = delete;
};

}  // namespace telvo
