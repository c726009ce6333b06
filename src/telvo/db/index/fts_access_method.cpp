/*
 * Hands each document, with the text spec parsed at construction, to FTSIndexFormat, which makes
 * the keys.
 */
#include "telvo/db/index/fts_access_method.h"

#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/fts/fts_index_format.h"

namespace telvo {

// The base constructor runs first, so _descriptor is set when _ftsSpec reads it.
FTSAccessMethod::FTSAccessMethod(IndexCatalogEntry* btreeState)
    : BtreeBasedAccessMethod(btreeState), _ftsSpec(_descriptor->infoObj()) {}

FTSAccessMethod::~FTSAccessMethod() = default;

void FTSAccessMethod::getKeys(const BSONObj& obj, KeySet* keys) {
    fts::FTSIndexFormat::getKeys(_ftsSpec, obj, keys);
}

}  // namespace telvo
