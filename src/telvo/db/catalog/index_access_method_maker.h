// The maker of index access methods: the index catalog asks it for the
// access method of each index it opens, by the index's type name
// (IndexCatalog::accessMethodNameFor). The index access methods register
// the one maker at start-up, from a static object; with none registered,
// or for a type the maker does not know, there is no access method.
//
// Registering and making are safe from any thread.
#pragma once

#include <string>

#include "telvo/foundation/registered_hook.h"

namespace telvo {

class IndexAccessMethod;
class IndexCatalogEntry;

// The access method of the type typeName for entry, owned by the caller;
// null for a type the maker does not know.
using IndexAccessMethodMaker = IndexAccessMethod* (*)(const std::string& typeName, IndexCatalogEntry* entry);

namespace index_access_method_detail {
inline constinit RegisteredHook<IndexAccessMethodMaker> maker;
}  // namespace index_access_method_detail

// Installs maker (null: none) and returns the one it replaces.
inline IndexAccessMethodMaker setIndexAccessMethodMaker(IndexAccessMethodMaker maker) {
    return index_access_method_detail::maker.set(maker);
}

inline IndexAccessMethod* makeIndexAccessMethod(const std::string& typeName, IndexCatalogEntry* entry) {
    const IndexAccessMethodMaker maker = index_access_method_detail::maker.get();
    return maker ? maker(typeName, entry) : nullptr;
}

}  // namespace telvo
