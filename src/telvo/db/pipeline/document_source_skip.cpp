#include "telvo/db/pipeline/document_source_skip.h"

#include <limits>

#include "telvo/bson/bsonelement.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

long long saturatingAdd(long long lhs, long long rhs) {
    long long sum = 0;
    if (!__builtin_add_overflow(lhs, rhs, &sum))
        return sum;
    return rhs > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

boost::intrusive_ptr<DocumentSourceSkip> DocumentSourceSkip::create(const ExpressionContextHandle& context) {
    return new DocumentSourceSkip(context);
}

DocumentSourceHandle DocumentSourceSkip::createFromBson(const BSONElement& spec,
                                                        const ExpressionContextHandle& context) {
    uassert(15972, "$skip:  the value to skip must be a number", spec.isNumber());
    boost::intrusive_ptr<DocumentSourceSkip> skip = create(context);
    skip->_skipCount = spec.numberLong();
    uassert(15956, "$skip:  the number to skip cannot be negative", skip->_skipCount >= 0);
    return skip;
}

std::optional<Document> DocumentSourceSkip::getNext() {
    expressionContext->checkForInterrupt();
    verify(pSource);
    if (_skipPending) {
        _skipPending = false;
        for (long long skipped = 0; skipped < _skipCount; ++skipped) {
            if (!pSource->getNext())
                return std::nullopt;
        }
    }
    return pSource->getNext();
}

const char* DocumentSourceSkip::getSourceName() const {
    return "$skip";
}

bool DocumentSourceSkip::coalesce(const DocumentSourceHandle& next) {
    auto* nextSkip = dynamic_cast<DocumentSourceSkip*>(next.get());
    if (!nextSkip)
        return false;
    _skipCount = saturatingAdd(_skipCount, nextSkip->_skipCount);
    return true;
}

long long DocumentSourceSkip::limitBeforeSkip(long long limit) const {
    return saturatingAdd(limit, _skipCount);
}

Value DocumentSourceSkip::serialize(bool) const {
    return Value((DocumentStream() << getSourceName() << Value(_skipCount)).done());
}

}  // namespace telvo
