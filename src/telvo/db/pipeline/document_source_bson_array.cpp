/*
 * Puts the stage interface over an iterator of one array, turning an element into a Document only
 * when getNext asks for it.
 */
#include "telvo/db/pipeline/document_source_bson_array.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

boost::intrusive_ptr<DocumentSourceBsonArray> DocumentSourceBsonArray::create(
    const BSONObj& array, const ExpressionContextHandle& context) {
    return new DocumentSourceBsonArray(array, context);
}

std::optional<Document> DocumentSourceBsonArray::getNext() {
    expressionContext->checkForInterrupt();
    if (!_iterator.hasMore())
        return std::nullopt;
    // For [{a: 1}, 5] the first call returns {a: 1} and the second throws from checkedObject.
    return Document(_iterator.next().checkedObject());
}

void DocumentSourceBsonArray::setSource(DocumentSource*) {
    verify(false);
}

Value DocumentSourceBsonArray::serialize(bool explain) const {
    if (!explain)
        return Value();
    return Value((DocumentStream() << "bsonArray" << Value(Document())).done());
}

}  // namespace telvo
