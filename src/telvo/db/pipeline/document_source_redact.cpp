/*
 * Runs the $redact stage: getNext binds each input document to CURRENT, and redactObject evaluates
 * the expression to keep, prune or descend. On descend it passes each field to redactValue, which
 * calls back into redactObject for embedded documents and into itself for nested arrays. All
 * levels share one _vars, so CURRENT changes during the recursion while the root stays the input
 * document.
 */
#include "telvo/db/pipeline/document_source_redact.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The values of $$DESCEND, $$PRUNE and $$KEEP. A decision is compared by
// value, so an expression that yields the plain string acts like the variable.
const Value& redactDescendValue() {
    static const Value descend("descend");
    return descend;
}
const Value& redactPruneValue() {
    static const Value prune("prune");
    return prune;
}
const Value& redactKeepValue() {
    static const Value keep("keep");
    return keep;
}

}  // namespace

DocumentSourceRedact::DocumentSourceRedact(const ExpressionContextHandle& context, ExpressionHandle expression,
                                           Variables::Id currentId, std::size_t variableCount)
    : DocumentSource(context),
      _currentVar(currentId),
      _vars(std::make_unique<Variables>(variableCount)),
      _redactExpr(std::move(expression)) {}

DocumentSourceHandle DocumentSourceRedact::createFromBson(const BSONElement& spec,
                                                          const ExpressionContextHandle& context) {
    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);
    // The variables are defined before parsing so that the expression can name them. Only the id
    // of CURRENT is kept, since it is bound anew for each document; the other three get their
    // values once, below.
    const Variables::Id currentId = vps.defineVariable("CURRENT");
    const Variables::Id descendId = vps.defineVariable("DESCEND");
    const Variables::Id pruneId = vps.defineVariable("PRUNE");
    const Variables::Id keepId = vps.defineVariable("KEEP");
    ExpressionHandle expression = parseOperand(spec, vps);

    boost::intrusive_ptr<DocumentSourceRedact> stage =
        new DocumentSourceRedact(context, std::move(expression), currentId, idGenerator.getIdCount());
    stage->_vars->setValue(descendId, redactDescendValue());
    stage->_vars->setValue(pruneId, redactPruneValue());
    stage->_vars->setValue(keepId, redactKeepValue());
    return stage;
}

std::optional<Document> DocumentSourceRedact::getNext() {
    verify(pSource);
    while (std::optional<Document> input = pSource->getNext()) {
        expressionContext->checkForInterrupt();
        _vars->setRoot(*input);
        _vars->setValue(_currentVar, Value(*input));
        // A pruned document gives no result, and the loop goes on to the next input instead of
        // ending the stream.
        if (std::optional<Document> result = redactObject(1))
            return result;
    }
    return std::nullopt;
}

std::optional<Document> DocumentSourceRedact::redactObject(int depth) {
    ValueNestingLevel::checkDepth(depth);
    const Value decision = _redactExpr->evaluateInternal(_vars.get());
    if (decision == redactKeepValue())
        return _vars->getDocument(_currentVar);
    if (decision == redactPruneValue())
        return std::nullopt;
    // Reached only when the decision is neither keep nor prune, so anything but descend is an
    // error here.
    uassert(17053,
            "$redact's expression should not return anything aside from the variables $$KEEP, $$DESCEND, and "
            "$$PRUNE, but returned " +
                decision.toString(),
            decision == redactDescendValue());

    // Taken before the loop because redactValue rebinds CURRENT to each embedded document; after a
    // field {b: {...}}, CURRENT no longer names this one.
    const Document input = _vars->getDocument(_currentVar);
    EditableDocument out;
    if (input.hasTextScore())
        out.setTextScore(input.getTextScore());
    for (FieldIterator fields(input); fields.more();) {
        const std::pair<StringData, Value> field = fields.next();
        // In {a: [{b: 1}]} the input is level 1, the array level 2 and the document inside it
        // level 3. A missing result means pruned, and the field is left out.
        Value redacted = redactValue(field.second, depth + 1);
        if (!redacted.missing())
            out.addField(field.first, redacted);
    }
    return out.freeze();
}

Value DocumentSourceRedact::redactValue(const Value& input, int depth) {
    if (input.getType() == Object) {
        _vars->setValue(_currentVar, input);
        std::optional<Document> decided = redactObject(depth);
        return decided ? Value(*decided) : Value();
    }
    if (input.getType() == Array) {
        ValueNestingLevel::checkDepth(depth);
        std::vector<Value> elements;
        for (const Value& element : input.getArray()) {
            // Plain elements are kept without a decision. If the document in [1, {a: 1}, [2]] is
            // pruned, the result is [1, [2]]: the gap closes, and an array stays even when nothing
            // is left in it.
            if (element.getType() != Object && element.getType() != Array) {
                elements.push_back(element);
                continue;
            }
            Value redacted = redactValue(element, depth + 1);
            if (!redacted.missing())
                elements.push_back(std::move(redacted));
        }
        return Value::adoptArray(elements);
    }
    return input;
}

const char* DocumentSourceRedact::getSourceName() const {
    return "$redact";
}

void DocumentSourceRedact::optimize() {
    // The variables keep their ids and values, so the replaced expression runs against the same
    // _vars.
    _redactExpr = _redactExpr->optimize();
}

Value DocumentSourceRedact::serialize(bool explain) const {
    return Value((DocumentStream() << getSourceName() << _redactExpr->serialize(explain)).done());
}

}  // namespace telvo
