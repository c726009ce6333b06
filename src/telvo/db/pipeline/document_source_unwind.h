// DocumentSourceUnwind ("$unwind"): turns every input document whose value at
// a field path is an array into one output document per element, the array
// replaced in place by the element. A missing, null or undefined value or an
// empty array gives no output; any other value is an error. One level is
// unwound: an element that is an array is placed as it is.
//
// Outputs share storage with the input until an element is written, and a
// returned document never changes afterwards. One thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/field_path.h"

namespace telvo {

// Walks the array at one path of one input document at a time. The value at
// the path is looked up once per document; every output is written through
// the field positions recorded then.
class ArrayUnwinder {
public:
    explicit ArrayUnwinder(const FieldPath& path) : _path(path) {}

    // Makes document the current one. User error 15978 when the value at the
    // path is neither an array nor missing, null or undefined; the unwinder
    // is then idle.
    void resetDocument(const Document& document);
    // The next output of the current document, or none when it has no more.
    std::optional<Document> next();

private:
    const FieldPath _path;
    Value _array;  // missing when the current document has nothing to unwind
    std::optional<EditableDocument> _outputDocument;
    std::vector<Position> _fieldPositions;
    std::size_t _nextIndex = 0;
};

class DocumentSourceUnwind final : public DocumentSource {
public:
    static boost::intrusive_ptr<DocumentSourceUnwind> create(const ExpressionContextHandle& context);
    // The value must be a string (15981) that begins with '$' (15982, 16419
    // for a zero byte) followed by a valid field path (15998, 16410, 16411).
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);

    // User error 15979 when the stage already has a path.
    void setUnwindPath(const FieldPath& path);

    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    // Adds the unwound path; later stages decide the rest.
    DependencyResult getDependencies(DependencyTracker* deps) const override;
    // {$unwind: "$<path>"}; internal assertion for a stage without a path.
    Value serialize(bool explain = false) const override;

private:
    explicit DocumentSourceUnwind(const ExpressionContextHandle& context) : DocumentSource(context) {}

    std::optional<FieldPath> _unwindPath;
    std::unique_ptr<ArrayUnwinder> _arrayUnwinder;
};

}  // namespace telvo
