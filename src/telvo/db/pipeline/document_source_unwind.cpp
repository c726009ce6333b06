/*
 * Turns a stream of documents into one output per array element, pulling new input only when the
 * current array is used up. DocumentSourceUnwind holds the path and drives the loop; ArrayUnwinder
 * keeps the current array, the editable output and the read index between calls. setUnwindPath
 * must run before getNext, getDependencies or serialize, and getNext also needs a source.
 */
#include "telvo/db/pipeline/document_source_unwind.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

void ArrayUnwinder::resetDocument(const Document& document) {
    // Cleared before the type check, so that a throw leaves the array missing and next() reports
    // no output.
    _array = Value();
    _outputDocument.emplace(document);
    _fieldPositions.clear();
    _nextIndex = 0;

    Value atPath = document.getNestedField(_path, &_fieldPositions);
    if (atPath.nullish())
        return;
    uassert(15978,
            "Value at end of $unwind field path '" + _path.getPath(true) + "' must be an Array, but is a " +
                typeName(atPath.getType()),
            atPath.getType() == Array);
    _array = std::move(atPath);
}

std::optional<Document> ArrayUnwinder::next() {
    if (_array.missing() || _nextIndex == _array.getArrayLength())
        return std::nullopt;
    // Each output overwrites the same slot. _array holds the elements apart from it, so for [1, 2]
    // writing 1 does not lose the 2.
    _outputDocument->getNestedField(_fieldPositions) = _array.getArray()[_nextIndex];
    ++_nextIndex;
    return _outputDocument->peek();
}

boost::intrusive_ptr<DocumentSourceUnwind> DocumentSourceUnwind::create(const ExpressionContextHandle& context) {
    return new DocumentSourceUnwind(context);
}

DocumentSourceHandle DocumentSourceUnwind::createFromBson(const BSONElement& spec,
                                                          const ExpressionContextHandle& context) {
    uassert(15981, "the $unwind field path must be specified as a string", spec.type() == String);
    const std::string path = Expression::stripFieldPrefix(spec.str());
    boost::intrusive_ptr<DocumentSourceUnwind> stage = create(context);
    stage->setUnwindPath(FieldPath(path));
    return stage;
}

void DocumentSourceUnwind::setUnwindPath(const FieldPath& path) {
    uassert(15979, "$unwindcan't unwind more than one path", !_unwindPath);
    _unwindPath = path;
    _arrayUnwinder = std::make_unique<ArrayUnwinder>(path);
}

std::optional<Document> DocumentSourceUnwind::getNext() {
    expressionContext->checkForInterrupt();
    verify(pSource && _arrayUnwinder);
    std::optional<Document> out = _arrayUnwinder->next();
    while (!out) {
        std::optional<Document> input = pSource->getNext();
        if (!input)
            return std::nullopt;
        // The input is already taken from the source here, so after a throw the next call goes on
        // with the document behind it.
        _arrayUnwinder->resetDocument(*input);
        out = _arrayUnwinder->next();
    }
    return out;
}

const char* DocumentSourceUnwind::getSourceName() const {
    return "$unwind";
}

DependencyResult DocumentSourceUnwind::getDependencies(DependencyTracker* deps) const {
    verify(_unwindPath);
    deps->fields.insert(_unwindPath->getPath(false));
    return DEPS_PARTIAL;
}

Value DocumentSourceUnwind::serialize(bool) const {
    verify(_unwindPath);
    // The path is written with its '$', the form createFromBson takes.
    return Value((DocumentStream() << getSourceName() << _unwindPath->getPath(true)).done());
}

}  // namespace telvo
