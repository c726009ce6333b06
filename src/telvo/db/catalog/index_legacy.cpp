#include "telvo/db/catalog/index_legacy.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/index_names.h"
#include "telvo/db/structure/catalog/namespace_details.h"

namespace telvo {

BSONObj adjustSpecForType(const BSONObj& spec) {
    if (IndexTypeNames::pluginNameFor(spec.getObjectField("key")) != IndexTypeNames::kText)
        return spec;
    return fts::FTSSpec::fixSpec(spec);
}

void afterIndexBuilt(Collection* collection, const BSONObj& keyPattern) {
    if (IndexTypeNames::pluginNameFor(keyPattern) != IndexTypeNames::kText)
        return;
    // Text documents change size often; power-of-two records let them
    // grow in place.
    collection->details()->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
}

}  // namespace telvo
