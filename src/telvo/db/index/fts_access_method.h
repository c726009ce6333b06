// FTSAccessMethod: the text index ("text"). A document's keys are its scored
// terms, framed by the values of the index fields before and after the text
// key (FTSIndexFormat::getKeys under the index's FTSSpec).
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry; the spec is read from the index's stored (normalized) spec
// at construction and never changes, so the text stage and the planner may
// copy or read it. Used under the locks the caller holds.
#pragma once

#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class FTSAccessMethod : public BtreeBasedAccessMethod {
public:
    // Throws the spec's assertions for a stored spec that is not in the
    // normalized form.
    explicit FTSAccessMethod(IndexCatalogEntry* btreeState);
    ~FTSAccessMethod() override;

    // User errors of the key rules (16675, 16732, 16733) and of the
    // document's language-override fields (17261, 17262) fail the write.
    void getKeys(const BSONObj& obj, KeySet* keys) override;

    const fts::FTSSpec& getSpec() const {
        return _ftsSpec;
    }

private:
    const fts::FTSSpec _ftsSpec;
};

}  // namespace telvo
