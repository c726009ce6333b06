// QuerySettings: a collection's index filters, which restrict, per query
// shape, the indexes the planner may consider. The collection's info cache
// owns one per collection; it starts empty and the filters do not survive
// the collection object. The filter table comes with the planner; until then
// no query shape has a filter.
#pragma once

namespace telvo {

class QuerySettings {
public:
    QuerySettings() = default;

    QuerySettings(const QuerySettings&) = delete;
    QuerySettings& operator=(const QuerySettings&) = delete;
};

}  // namespace telvo
