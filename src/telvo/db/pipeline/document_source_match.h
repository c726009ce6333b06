// DocumentSourceMatch ("$match"): passes on the documents that match a query
// of the query language, each converted back to BSON for the matcher. It also
// tells the pipeline whether the query holds a text clause (such a stage may
// only stand first, where the pipeline preparation takes it as the
// collection query), and which portion of the query is safe to evaluate
// before a "$redact".
#pragma once

#include <memory>

#include "telvo/db/matcher/matcher.h"
#include "telvo/db/pipeline/document_source.h"

namespace telvo {

class DocumentSourceMatch final : public DocumentSource {
public:
    // The stage's value must be a document (15959) and may hold no "$where",
    // "$near" or "$nearSphere" at any depth (16395, 16424, 16426); a query the
    // matcher refuses fails here too.
    static DocumentSourceHandle createFromBson(const BSONElement& spec,
                                               const ExpressionContextHandle& context);

    // Message assertion 17309 on a stage with a text clause.
    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    // User error 17313 on a stage with a text clause.
    void setSource(DocumentSource* source) override;
    // Absorbs a following match without a text clause into {$and: [...]}.
    bool coalesce(const DocumentSourceHandle& next) override;
    Value serialize(bool explain = false) const override;

    const BSONObj& getQueryObj() const {
        return _matcher->getQuery();
    }
    bool hasTextClause() const {
        return _hasTextClause;
    }

    // Whether query holds a field named "$text" at any depth.
    static bool isTextQuery(const BSONObj& query);

    // The portion of the query that may be evaluated before a "$redact":
    // top-level equalities with scalars and the comparison operators that
    // cannot see through the redaction; empty when nothing is safe.
    BSONObj querySafeBeforeRedact() const;

private:
    DocumentSourceMatch(const BSONObj& query, const ExpressionContextHandle& context);

    std::unique_ptr<Matcher2> _matcher;
    bool _hasTextClause;
};

}  // namespace telvo
