/*
 * Walks the shard replies with one position that getNext and getArrays share, each reply being
 * checked by nextResultArray as it is taken. getNext drains one array through an inner array stage
 * before it takes the next reply, while getArrays returns the remaining arrays whole. An array
 * that getNext has already begun is not among them.
 */
#include "telvo/db/pipeline/document_source_command_shards.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

boost::intrusive_ptr<DocumentSourceCommandShards> DocumentSourceCommandShards::create(
    const ShardResults& shardResults, const ExpressionContextHandle& context) {
    return new DocumentSourceCommandShards(shardResults, context);
}

BSONObj DocumentSourceCommandShards::nextResultArray() {
    // The position moves before the checks, so a later call does not meet a failed reply again.
    const ShardResult& shard = *_position++;
    uassert(16390, "sharded pipeline failed on shard " + shard.shardName + ": " + shard.result.toString(),
            shard.result.getField("ok").trueValue());
    const BSONElement resultArray = shard.result.getField("result");
    massert(16391, "no result array? shard:" + shard.shardName + ": " + shard.result.toString(),
            resultArray.type() == Array);
    return resultArray.embeddedObject();
}

std::optional<Document> DocumentSourceCommandShards::getNext() {
    expressionContext->checkForInterrupt();
    for (;;) {
        if (!_currentSource) {
            if (_position == _end)
                return std::nullopt;
            const BSONObj resultArray = nextResultArray();
            if (resultArray.isEmpty())
                continue;
            _currentSource = DocumentSourceBsonArray::create(resultArray, expressionContext);
        }
        if (std::optional<Document> next = _currentSource->getNext())
            return next;
        // Dropping the drained inner stage makes the loop take the next reply; none is returned
        // only at the end of the list.
        _currentSource.reset();
    }
}

void DocumentSourceCommandShards::setSource(DocumentSource*) {
    verify(false);
}

Value DocumentSourceCommandShards::serialize(bool) const {
    verify(false);
    return Value();
}

std::vector<BSONObj> DocumentSourceCommandShards::getArrays() {
    std::vector<BSONObj> arrays;
    while (_position != _end)
        arrays.push_back(nextResultArray());
    return arrays;
}

}  // namespace telvo
