// DocumentSourceBsonArray: a first stage that yields the embedded documents
// of one BSON array, in order. It keeps the array's buffer alive; an element
// that is not a document or an array fails when it is reached.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/document_source.h"

namespace telvo {

class DocumentSourceBsonArray final : public DocumentSource {
public:
    static boost::intrusive_ptr<DocumentSourceBsonArray> create(const BSONObj& array,
                                                                const ExpressionContextHandle& context);

    std::optional<Document> getNext() override;
    // A first stage: internal assertion.
    void setSource(DocumentSource* source) override;
    bool isValidInitialSource() const override {
        return true;
    }
    // {bsonArray: {}} with explain (the content is not shown), else missing.
    Value serialize(bool explain = false) const override;

private:
    DocumentSourceBsonArray(const BSONObj& array, const ExpressionContextHandle& context)
        : DocumentSource(context), _array(array), _iterator(_array) {}

    BSONObj _array;
    BSONObjIterator _iterator;
};

}  // namespace telvo
