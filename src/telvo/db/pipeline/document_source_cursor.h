// DocumentSourceCursor ("$cursor"): the first stage of a pipeline that reads
// a collection. It turns a query runner's results into Documents in batches
// of about 4 MB, taking the database read lock only while a batch is filled.
// The runner belongs to a client cursor registered in the collection's
// cursor cache, found again by id for every batch; the stage never owns it.
// It may absorb the "$limit" that follows it, so the query stops early.
// One thread at a time.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/document_source_limit.h"

namespace telvo {

class DocumentSourceCursor final : public DocumentSource {
public:
    static constexpr int kMaxBatchBytes = 4 * 1024 * 1024;

    // cursorId names a registered client cursor whose runner yields
    // automatically and whose state is saved.
    static boost::intrusive_ptr<DocumentSourceCursor> create(const std::string& ns, CursorId cursorId,
                                                             const ExpressionContextHandle& context);
    ~DocumentSourceCursor() override;

    // Failures of a batch: 17361 after kill(), 17358 when the collection is
    // gone, 16950 when the client cursor is, 16028 and 17285 for a runner
    // that died or failed, message assertion 17286 for an unknown state.
    std::optional<Document> getNext() override;
    // Destroys the client cursor and the loaded batch; not forwarded.
    void dispose() override;
    // Refuses to continue: the next batch fails with 17361.
    void kill() override;
    const char* getSourceName() const override;
    void setSource(DocumentSource* source) override;
    bool coalesce(const DocumentSourceHandle& next) override;
    bool isValidInitialSource() const override {
        return true;
    }
    // Missing without explain; with it the query, sort, limit, fields and the
    // runner's plan (17362, 17135 when the collection or cursor is gone).
    Value serialize(bool explain = false) const override;

    void setQuery(const BSONObj& query) {
        _queryObj = query.getOwned();
    }
    void setSort(const BSONObj& sort) {
        _sortObj = sort.getOwned();
    }
    void setProjection(const BSONObj& projection, const std::optional<FieldSelection>& selection) {
        _projectionObj = projection.getOwned();
        _fieldSelection = selection;
    }
    // Hands every document the query reads to consumer, under the read
    // lock, instead of batching it for getNext, which then answers only the
    // end: a following stage that takes the whole input installs it, so that
    // it makes Documents (with makeDocument) of only those it keeps. The
    // stage clears it (an empty function) before it goes. Refused (false)
    // once the stage has absorbed a limit, which counts the documents it
    // passes on.
    bool setConsumer(std::function<void(const BSONObj&)> consumer);
    // The Document getNext answers for a document the query read.
    Document makeDocument(const BSONObj& object) const;

    // The absorbed limit, or -1.
    long long getLimit() const {
        return _limit ? _limit->getLimit() : -1;
    }

private:
    DocumentSourceCursor(const std::string& ns, CursorId cursorId, const ExpressionContextHandle& context)
        : DocumentSource(context), _namespace(ns), _clientCursorId(cursorId) {}

    void loadBatch();

    std::deque<Document> _batch;
    BSONObj _queryObj;
    BSONObj _sortObj;
    BSONObj _projectionObj;
    std::optional<FieldSelection> _fieldSelection;
    boost::intrusive_ptr<DocumentSourceLimit> _limit;
    std::function<void(const BSONObj&)> _consumer;
    long long _docsAddedToBatches = 0;
    std::string _namespace;
    CursorId _clientCursorId;
    bool _invalidated = false;
};

}  // namespace telvo
