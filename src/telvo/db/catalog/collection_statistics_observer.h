// CollectionStatisticsObserver: what the catalog tells whoever keeps usage
// statistics per namespace: a collection was dropped or renamed away, so
// its counters go. Called under the database's write lock.
//
// The method of this class is the behaviour of a process that keeps no
// statistics: nothing happens. The statistics register their observer at
// start-up (see HookSlot).
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CollectionStatisticsObserver {
public:
    virtual ~CollectionStatisticsObserver() = default;

    virtual void collectionDropped(StringData ns) {
        (void)ns;
    }
};

inline CollectionStatisticsObserver& collectionStatisticsObserver() {
    return hookSlot<CollectionStatisticsObserver>().get();
}

inline std::unique_ptr<CollectionStatisticsObserver> setCollectionStatisticsObserver(
    std::unique_ptr<CollectionStatisticsObserver> observer) {
    return hookSlot<CollectionStatisticsObserver>().set(std::move(observer));
}

}  // namespace telvo
