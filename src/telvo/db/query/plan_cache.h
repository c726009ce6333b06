// PlanCache: a collection's cache of the query plans that won, by query
// shape. The collection's info cache owns one per collection and tells it of
// every document write; after 1000 writes since the last clear it empties
// itself, since the data the plans were chosen on has changed.
//
// The entries and the write counter are guarded by the cache's own mutex and
// an atomic counter; any thread holding the collection's lock may call in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

class PlanCache {
public:
    static constexpr int kPlanCacheMaxWriteOperations = 1000;

    explicit PlanCache(StringData ns) : _ns(ns.toString()) {}

    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // Empties the cache and restarts the write count.
    void clear();

    // Counts one document write; the 1000th since the last clear empties the
    // cache.
    void noteWriteOperation();

    int writeOperationCount() const {
        return _writeOperations.load();
    }

private:
    const std::string _ns;
    std::mutex _cacheMutex;
    std::atomic<int> _writeOperations{0};
};

}  // namespace telvo
