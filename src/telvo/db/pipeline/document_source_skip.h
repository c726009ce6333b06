// DocumentSourceSkip ("$skip"): drops a fixed number of documents from the
// front of its input and passes every later one through unchanged. A run of
// adjacent skips merges into the first with the summed count; the pipeline
// moves a directly following $limit in front of it, raised by the count
// (limitBeforeSkip). Counts add with saturation at the largest signed 64-bit
// value, which no input reaches, so that a sum never wraps around into a
// negative or small count. A split pipeline drops the documents on the
// merging side only.
#pragma once

#include "telvo/db/pipeline/document_source.h"

namespace telvo {

class DocumentSourceSkip final : public DocumentSource, public SplittableDocumentSource {
public:
    // A stage that skips nothing.
    static boost::intrusive_ptr<DocumentSourceSkip> create(const ExpressionContextHandle& context);
    // The stage's value must be a number (15972); a double is truncated
    // toward zero, a NaN or one beyond the 64-bit range counts as the
    // smallest 64-bit value, and a negative count is refused (15956).
    static DocumentSourceHandle createFromBson(const BSONElement& spec,
                                               const ExpressionContextHandle& context);

    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    // Absorbs a following skip, adding its count.
    bool coalesce(const DocumentSourceHandle& next) override;
    DependencyResult getDependencies(DependencyTracker*) const override {
        return DEPS_PARTIAL;
    }
    // {$skip: <count as a 64-bit integer>}, with or without explain.
    Value serialize(bool explain = false) const override;

    // The shards send everything; the merging side skips.
    DocumentSourceHandle getShardPart() override {
        return nullptr;
    }
    DocumentSourceHandle getMergePart() override {
        return this;
    }

    long long skipCount() const {
        return _skipCount;
    }
    void setSkipCount(long long skipCount) {
        _skipCount = skipCount;
    }
    // The limit that a $limit of `limit` directly after this stage takes
    // when it moves in front of it: limit plus the count, saturated.
    long long limitBeforeSkip(long long limit) const;

private:
    explicit DocumentSourceSkip(const ExpressionContextHandle& context) : DocumentSource(context) {}

    long long _skipCount = 0;
    // Cleared by the first getNext, which does the dropping.
    bool _skipPending = true;
};

// lhs + rhs, or the signed 64-bit bound on the side the exact sum passed.
long long saturatingAdd(long long lhs, long long rhs);

}  // namespace telvo
