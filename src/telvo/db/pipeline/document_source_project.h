// DocumentSourceProject ("$project"): reshapes every input document into one
// output document, built by an object expression from the stage document's
// field inclusions and computed fields. The input's text score goes with it.
// The stage owns its expression and the variables it is evaluated with; like
// every stage it serves one thread at a time.
#pragma once

#include <memory>

#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/expression.h"

namespace telvo {

class DocumentSourceProject final : public DocumentSource {
public:
    // The value must be a document (15969) with at least one output field
    // (16403); errors of the expression parser pass through.
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);

    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    void optimize() override;
    // The fields the projection reads; nothing after it reads more.
    DependencyResult getDependencies(DependencyTracker* deps) const override;
    Value serialize(bool explain = false) const override;

private:
    DocumentSourceProject(const ExpressionContextHandle& context,
                          boost::intrusive_ptr<ExpressionObject> projection, std::size_t variableCount);

    std::unique_ptr<Variables> _vars;
    boost::intrusive_ptr<ExpressionObject> _projection;
};

}  // namespace telvo
