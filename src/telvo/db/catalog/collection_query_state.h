// CollectionQueryState: what the query area keeps for one collection (its
// plan cache and index filters). The collection's info cache holds it and
// tells it of writes and clearings without knowing what it holds. The query
// area registers the maker once at start-up, from a static object; with
// none registered a collection keeps no query state.
//
// Registering and making are safe from any thread; a state is used under
// the lock of its collection, as the info cache is.
#pragma once

#include <memory>
#include <string>

#include "telvo/foundation/registered_hook.h"

namespace telvo {

class CollectionQueryState {
public:
    virtual ~CollectionQueryState() = default;

    // A write changed the collection's documents.
    virtual void noteWriteOperation() = 0;

    // Whatever was derived from the collection's data or indexes is stale.
    virtual void clear() = 0;
};

// The state of the collection ns, owned by the caller.
using CollectionQueryStateMaker = std::unique_ptr<CollectionQueryState> (*)(const std::string& ns);

namespace collection_query_state_detail {
inline constinit RegisteredHook<CollectionQueryStateMaker> maker;
}  // namespace collection_query_state_detail

// Installs maker (null: none) and returns the one it replaces.
inline CollectionQueryStateMaker setCollectionQueryStateMaker(CollectionQueryStateMaker maker) {
    return collection_query_state_detail::maker.set(maker);
}

// Null when no maker is registered.
inline std::unique_ptr<CollectionQueryState> makeCollectionQueryState(const std::string& ns) {
    const CollectionQueryStateMaker maker = collection_query_state_detail::maker.get();
    return maker ? maker(ns) : nullptr;
}

}  // namespace telvo
