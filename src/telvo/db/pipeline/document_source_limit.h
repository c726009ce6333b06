// DocumentSourceLimit ("$limit"): passes on at most a given number of
// documents, then disposes its source. Adjacent limits merge into the
// smaller; a split pipeline runs the same limit on every shard and again on
// the merging side.
#pragma once

#include "telvo/db/pipeline/document_source.h"

namespace telvo {

class DocumentSourceLimit final : public DocumentSource, public SplittableDocumentSource {
public:
    // User error 15958 for a limit of 0 or less.
    static boost::intrusive_ptr<DocumentSourceLimit> create(const ExpressionContextHandle& context,
                                                            long long limit);
    // The stage's value must be a number (15957); a double is truncated
    // toward zero before the check of create.
    static DocumentSourceHandle createFromBson(const BSONElement& spec,
                                               const ExpressionContextHandle& context);

    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    bool coalesce(const DocumentSourceHandle& next) override;
    DependencyResult getDependencies(DependencyTracker*) const override {
        return DEPS_PARTIAL;
    }
    Value serialize(bool explain = false) const override;

    DocumentSourceHandle getShardPart() override {
        return this;
    }
    DocumentSourceHandle getMergePart() override {
        return this;
    }

    long long getLimit() const {
        return _limit;
    }
    void setLimit(long long limit) {
        _limit = limit;
    }

private:
    DocumentSourceLimit(const ExpressionContextHandle& context, long long limit)
        : DocumentSource(context), _limit(limit) {}

    long long _limit;
    // Calls of getNext so far.
    long long _count = 0;
};

}  // namespace telvo
