/*
 * Forwards calls to the source while counting them, and once the limit is used up disposes the
 * source instead of asking it again.
 */
#include "telvo/db/pipeline/document_source_limit.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

boost::intrusive_ptr<DocumentSourceLimit> DocumentSourceLimit::create(
    const ExpressionContextHandle& context, long long limit) {
    uassert(15958, "the limit must be positive", limit > 0);
    return new DocumentSourceLimit(context, limit);
}

DocumentSourceHandle DocumentSourceLimit::createFromBson(const BSONElement& spec,
                                                         const ExpressionContextHandle& context) {
    // A string or null stops here. The value 0.5 passes as a number, becomes 0 and is then refused
    // by create with 15958.
    uassert(15957, "the limit must be specified as a number", spec.isNumber());
    return create(context, spec.numberLong());
}

std::optional<Document> DocumentSourceLimit::getNext() {
    expressionContext->checkForInterrupt();
    verify(pSource);
    // The count rises before the test. With a limit of 2, calls one and two bring it to 1 and 2
    // and are forwarded; call three brings it to 3 and disposes the source, as does each later
    // call.
    if (++_count > _limit) {
        pSource->dispose();
        return std::nullopt;
    }
    return pSource->getNext();
}

const char* DocumentSourceLimit::getSourceName() const {
    return "$limit";
}

bool DocumentSourceLimit::coalesce(const DocumentSourceHandle& next) {
    auto* nextLimit = dynamic_cast<DocumentSourceLimit*>(next.get());
    if (!nextLimit)
        return false;
    // A document has to pass both limits, so limits of 10 and 3 act as 3.
    _limit = std::min(_limit, nextLimit->_limit);
    return true;
}

Value DocumentSourceLimit::serialize(bool) const {
    return Value((DocumentStream() << getSourceName() << Value(_limit)).done());
}

}  // namespace telvo
