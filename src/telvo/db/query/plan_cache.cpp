#include "telvo/db/query/plan_cache.h"

#include "telvo/logger/log.h"

namespace telvo {

void PlanCache::clear() {
    std::lock_guard<std::mutex> lk(_cacheMutex);
    _writeOperations.store(0);
}

void PlanCache::noteWriteOperation() {
    const int writes = _writeOperations.fetch_add(1) + 1;
    if (writes < kPlanCacheMaxWriteOperations)
        return;
    LOG(1) << _ns << ": clearing collection plan cache - " << kPlanCacheMaxWriteOperations
           << " write operations on detected since last refresh.";
    clear();
}

}  // namespace telvo
