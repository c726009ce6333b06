// DocumentSourceOut ("$out"): writes the whole output of the pipeline into a
// collection of the input's database and yields no documents itself. The
// documents go into a new temporary collection that receives copies of the
// target's indexes; one renameCollection with dropTarget then replaces the
// target, so readers see the old target or the new one, never a mixture.
// A failure before the rename leaves the target as it was; the stage drops
// its temporary collection when it is destroyed.
//
// The stage reaches the database through the TelvodInterface the data
// server injects. Temporary collections are named "<db>.tmp.agg_out." with
// a tag drawn once per process from the secure random source and a counter
// (atomic: concurrent stages get distinct names), so two processes never
// pick one name. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/pipeline/document_source.h"

namespace telvo {

class DocumentSourceOut final : public DocumentSource,
                                public SplittableDocumentSource,
                                public DocumentSourceNeedsTelvod {
public:
    // The largest sum of BSON sizes one insert carries (a larger document
    // forms a batch of its own).
    static constexpr int kMaxInsertBatchBytes = 16 * 1024 * 1024;

    // The value must be a string (16990); the target is that collection in
    // the input's database, and must be one $out may replace (17139).
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);

    // Whether $out may write target: a valid namespace outside "system."
    // collections and outside the admin, local and config databases.
    static bool isValidTarget(const NamespaceString& target);

    // Drops a temporary collection left by a failed run; never throws.
    ~DocumentSourceOut() override;

    // The first call does all the work and answers none; so do later calls.
    // Failures: 17017 and 17018 for a sharded target, 17152 for a capped
    // one, 16994 when the temporary collection cannot be created, 16995 when
    // an index cannot be copied, 16996 when an insert fails, 16997 when the
    // rename fails.
    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    DependencyResult getDependencies(DependencyTracker* deps) const override;
    // {$out: <collection>}; message assertion 17000 when the target's
    // database is not the input's.
    Value serialize(bool explain = false) const override;

    DocumentSourceHandle getShardPart() override {
        return nullptr;
    }
    DocumentSourceHandle getMergePart() override {
        return this;
    }

    const NamespaceString& getOutputNs() const {
        return _targetNs;
    }

private:
    DocumentSourceOut(const NamespaceString& targetNs, const ExpressionContextHandle& context)
        : DocumentSource(context), _targetNs(targetNs) {}

    // Creates the temporary collection and copies the target's indexes;
    // _tempNs is set only once the create succeeded, so a failed create
    // never leaves a name the destructor would drop.
    void prepareTempCollection();
    void insertBatch(DBClientBase* conn, const std::vector<BSONObj>& batch);

    bool _finished = false;
    // The temporary collection this stage created; empty before and after.
    std::string _tempNs;
    NamespaceString _targetNs;
};

}  // namespace telvo
