// DocumentSourceRedact ("$redact"): decides, for every input document and
// then for every embedded document reached through a DESCEND, whether to pass
// it on whole ($$KEEP), drop it ($$PRUNE) or keep its plain fields and decide
// again for each embedded document and each document inside its arrays
// ($$DESCEND). The decision is an expression evaluated with CURRENT bound to
// the document under examination; plain field paths read from CURRENT. A
// document dropped at the top level gives no output. One thread at a time.
#pragma once

#include <memory>

#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/expression.h"

namespace telvo {

class DocumentSourceRedact final : public DocumentSource {
public:
    // The value may be of any type: parsed as an operand with the variables
    // CURRENT, DESCEND, PRUNE and KEEP defined; parse errors pass through.
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);

    // User error 17053 when the expression yields anything but "keep",
    // "prune" or "descend", at any depth; no partial document is returned.
    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    void optimize() override;
    Value serialize(bool explain = false) const override;

private:
    DocumentSourceRedact(const ExpressionContextHandle& context, ExpressionHandle expression,
                         Variables::Id currentId, std::size_t variableCount);

    // The decision for the document in CURRENT: itself, none (pruned) or its
    // redacted copy. depth is the document's level (the input document is
    // level 1); levels past Value::kMaxNestingDepth are refused with user
    // assertion 17990.
    std::optional<Document> redactObject(int depth);
    // An Object decided as a document (missing when pruned), an array with
    // its documents and arrays redacted, any other value unchanged; depth is
    // the level of the value's document or array.
    Value redactValue(const Value& input, int depth);

    const Variables::Id _currentVar;
    std::unique_ptr<Variables> _vars;
    ExpressionHandle _redactExpr;
};

}  // namespace telvo
