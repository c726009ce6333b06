/*
 * Runs the $project stage: createFromBson parses the specification into an object expression, and
 * getNext evaluates it once for each source document. The expression and _vars belong together,
 * because the variable ids handed out while parsing index into _vars. optimize replaces the
 * expression but keeps _vars.
 */
#include "telvo/db/pipeline/document_source_project.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

DocumentSourceProject::DocumentSourceProject(const ExpressionContextHandle& context,
                                             boost::intrusive_ptr<ExpressionObject> projection,
                                             std::size_t variableCount)
    : DocumentSource(context),
      _vars(std::make_unique<Variables>(variableCount)),
      _projection(std::move(projection)) {}

DocumentSourceHandle DocumentSourceProject::createFromBson(const BSONElement& spec,
                                                           const ExpressionContextHandle& context) {
    uassert(15969, "$project specification must be an object", spec.type() == Object);

    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);
    ObjectParseContext objectContext(ObjectParseContext::kDocumentOk | ObjectParseContext::kTopLevel |
                                     ObjectParseContext::kInclusionOk);
    ExpressionHandle parsed = Expression::parseObject(spec.embeddedObject(), &objectContext, vps);
    boost::intrusive_ptr<ExpressionObject> projection = dynamic_cast<ExpressionObject*>(parsed.get());
    massert(16402, "parseObject() returned wrong type of Expression", projection);
    uassert(16403, "$projection requires at least one output field", projection->getFieldCount() > 0);
    // The id count is read after parsing, so that _vars has room for variables the expression
    // itself defines.
    return new DocumentSourceProject(context, std::move(projection), idGenerator.getIdCount());
}

std::optional<Document> DocumentSourceProject::getNext() {
    expressionContext->checkForInterrupt();
    verify(pSource);
    std::optional<Document> input = pSource->getNext();
    if (!input)
        return std::nullopt;

    EditableDocument out(_projection->getSizeHint());
    if (input->hasTextScore())
        out.setTextScore(input->getTextScore());
    // $$ROOT and field paths are resolved through the root, so it must be set before the
    // expression is evaluated. Clearing it afterwards keeps the stage from holding on to the input
    // document between calls.
    _vars->setRoot(*input);
    _projection->addToDocument(out, *input, _vars.get());
    _vars->clearRoot();
    return out.freeze();
}

const char* DocumentSourceProject::getSourceName() const {
    return "$project";
}

void DocumentSourceProject::optimize() {
    ExpressionHandle optimized = _projection->optimize();
    // optimize returns a general expression handle, but getNext needs addToDocument of
    // ExpressionObject. The local handle keeps the result alive until _projection shares it.
    _projection = dynamic_cast<ExpressionObject*>(optimized.get());
    verify(_projection);
}

DependencyResult DocumentSourceProject::getDependencies(DependencyTracker* deps) const {
    // Starts empty because the projection's fields sit at the top level of the document.
    std::vector<std::string> pathPrefix;
    _projection->addDependencies(deps, &pathPrefix);
    return DEPS_ALL_FIELDS;
}

Value DocumentSourceProject::serialize(bool explain) const {
    return Value((DocumentStream() << getSourceName() << _projection->serialize(explain)).done());
}

}  // namespace telvo
