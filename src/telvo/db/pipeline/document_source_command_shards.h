// DocumentSourceCommandShards: the first stage of the merging side of a
// sharded pipeline whose shard parts ran as commands. It yields the documents
// of every shard reply's "result" array, shard after shard in the order of
// the list it is given, and turns a failed reply into an error naming that
// shard, raised when the shard's turn comes. A sort that merges presorted
// input takes the remaining arrays at once (getArrays).
//
// The stage keeps a position into the caller's list, which must stay alive
// and unchanged while the stage exists. It has no serialized form: a
// pipeline holding it is neither serialized nor explained. One thread at a
// time.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/presorted_sources.h"

namespace telvo {

class DocumentSourceCommandShards final : public DocumentSource, public PresortedArraysSource {
public:
    // One shard's outcome of the command sent to every shard.
    struct ShardResult {
        std::string shardName;
        BSONObj result;  // the shard's reply
    };
    using ShardResults = std::vector<ShardResult>;

    static boost::intrusive_ptr<DocumentSourceCommandShards> create(const ShardResults& shardResults,
                                                                     const ExpressionContextHandle& context);

    // User error 16390 for a reply that is not ok, message assertion 16391
    // for an ok reply without a "result" array.
    std::optional<Document> getNext() override;
    // A first stage: internal assertion.
    void setSource(DocumentSource* source) override;
    bool isValidInitialSource() const override {
        return true;
    }
    // Internal assertion: the stage has no serialized form.
    Value serialize(bool explain = false) const override;

    // The checked "result" arrays of the shards still unread, in list order;
    // the stage is at the end of the list afterwards.
    std::vector<BSONObj> getArrays() override;

private:
    DocumentSourceCommandShards(const ShardResults& shardResults, const ExpressionContextHandle& context)
        : DocumentSource(context), _position(shardResults.begin()), _end(shardResults.end()) {}

    // The "result" array of the shard at the position, which moves on.
    BSONObj nextResultArray();

    boost::intrusive_ptr<DocumentSourceBsonArray> _currentSource;
    ShardResults::const_iterator _position;
    ShardResults::const_iterator _end;
};

}  // namespace telvo
