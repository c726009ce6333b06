// The index access methods' maker, registered at start-up: each index type
// name of IndexTypeNames has its access method here.
#include "telvo/db/catalog/index_access_method_maker.h"

#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/index/2d_access_method.h"
#include "telvo/db/index/btree_access_method.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/db/index/hash_access_method.h"
#include "telvo/db/index/haystack_access_method.h"
#include "telvo/db/index/s2_access_method_entry.h"
#include "telvo/db/index_names.h"

namespace telvo {
namespace {

// Compares type with each index type name exactly and passes entry on to the constructor of the
// match. Each successful call returns a new heap object.
IndexAccessMethod* makeAccessMethodOfType(const std::string& type, IndexCatalogEntry* entry) {
    if (type == IndexTypeNames::kHashed)
        return new HashAccessMethod(entry);
    // This type alone is not constructed directly: its code belongs to the spherical geometry
    // module and is reached through a symbol lookup.
    if (type == IndexTypeNames::k2dSphere) {
        using Make = decltype(&telvoMakeS2AccessMethod);
        // Being a function-local static, the lookup runs once, when the first 2dsphere index is
        // opened, and concurrent first calls wait for it. Taking Make from the declared entry
        // point keeps the cast in step with its signature.
        static const Make make = reinterpret_cast<Make>(findGeoS2ModuleSymbol(kMakeS2AccessMethodEntryPoint));
        return make(entry);
    }
    if (type == IndexTypeNames::kText)
        return new FTSAccessMethod(entry);
    if (type == IndexTypeNames::kGeoHaystack)
        return new HaystackAccessMethod(entry);
    if (type == IndexTypeNames::kBtree)
        return new BtreeAccessMethod(entry);
    if (type == IndexTypeNames::k2d)
        return new TwoDAccessMethod(entry);
    // A name that matches nothing gives null, not an error, so the caller has to handle that
    // result.
    return nullptr;
}

// The value is of no interest; initialising it runs the lambda before main. Static initialisers of
// other source files may run earlier and must not count on the maker being set.
const bool registeredIndexAccessMethodMaker = [] {
    setIndexAccessMethodMaker(&makeAccessMethodOfType);
    return true;
}();

}  // namespace
}  // namespace telvo
