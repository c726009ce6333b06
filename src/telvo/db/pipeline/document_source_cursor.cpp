/*
 * Feeds a pipeline from a client cursor that is looked up by id whenever a batch is needed.
 * getNext answers from the loaded batch and calls loadBatch when that is empty; loadBatch takes
 * the read lock, restores the runner, reads until the batch is full or the query ends, and then
 * either saves the runner or deletes the client cursor. A client cursor id of zero means there is
 * nothing more to read, and the methods here use it as that signal. With a consumer installed the
 * documents go to it and the batch stays empty. An absorbed limit ends the reading early, and
 * serialize reports the query and its plan for explain.
 */
#include "telvo/db/pipeline/document_source_cursor.h"

#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Copies just the fields that are set, so an absent one stays absent instead of showing a default.
// Clauses and alternative plans are explain records themselves and are converted by recursion: a
// record with two clauses gives a "clauses" array of two such documents.
BSONObj cursorPlanDocument(const TypeExplain& explain) {
    BSONObjBuilder plan;
    if (explain.isClausesSet()) {
        std::vector<BSONObj> clauses;
        for (std::size_t i = 0; i < explain.sizeClauses(); ++i)
            clauses.push_back(cursorPlanDocument(*explain.getClausesAt(i)));
        plan.appendArrayOfObjects("clauses", clauses);
    }
    if (explain.isCursorSet())
        plan.append("cursor", StringData(explain.getCursor()));
    if (explain.isIsMultiKeySet())
        plan.append("isMultiKey", explain.getIsMultiKey());
    if (explain.isScanAndOrderSet())
        plan.append("scanAndOrder", explain.getScanAndOrder());
    if (explain.isIndexBoundsSet())
        plan.append("indexBounds", explain.getIndexBounds());
    if (explain.isAllPlansSet()) {
        std::vector<BSONObj> plans;
        for (std::size_t i = 0; i < explain.sizeAllPlans(); ++i)
            plans.push_back(cursorPlanDocument(*explain.getAllPlansAt(i)));
        plan.appendArrayOfObjects("allPlans", plans);
    }
    return plan.obj();
}

}  // namespace

boost::intrusive_ptr<DocumentSourceCursor> DocumentSourceCursor::create(const std::string& ns, CursorId cursorId,
                                                                        const ExpressionContextHandle& context) {
    return new DocumentSourceCursor(ns, cursorId, context);
}

DocumentSourceCursor::~DocumentSourceCursor() {
    // A failure to reach the database here must not end the process; the
    // client cursor left behind times out like any idle cursor.
    try {
        dispose();
    } catch (const DBException&) {
    }
}

std::optional<Document> DocumentSourceCursor::getNext() {
    expressionContext->checkForInterrupt();
    // While documents are left in the batch no lock is taken and the collection is not touched.
    if (_batch.empty())
        loadBatch();
    // A batch handed to a consumer leaves the cursor open and empty.
    while (_batch.empty() && _clientCursorId != 0) {
        expressionContext->checkForInterrupt();
        loadBatch();
    }
    if (_batch.empty())
        return std::nullopt;
    Document next = std::move(_batch.front());
    _batch.pop_front();
    return next;
}

void DocumentSourceCursor::loadBatch() {
    Lock::DBRead lock(_namespace);
    // This must come before the test of the id: kill() also sets the id to zero, and a killed
    // cursor would otherwise look like a normal end of the data.
    uassert(17361, "collection or index disappeared when cursor yielded", !_invalidated);
    if (_clientCursorId == 0) {
        // With the id at zero dispose() skips its locking part and just clears the batch.
        dispose();
        return;
    }
    Client::Context context(_namespace, storageGlobalParams.dbpath, false);
    Collection* collection = context.db()->getCollection(_namespace);
    uassert(17358, "Collection dropped.", collection);
    // The locks were free since the last batch, so the collection or the client cursor may have
    // gone in the meantime. Both are therefore looked up again here, and no pointer to them is
    // kept between batches.
    ClientCursorPin pin(collection, _clientCursorId);
    ClientCursor* cursor = pin.c();
    uassert(16950, "Cursor deleted. Was the collection or database dropped?", cursor);
    Runner* runner = cursor->getRunner();
    // Pairs with the saveState in batchFull. A path that leaves the client cursor alive has to
    // save the runner again before the lock goes.
    runner->restoreState();

    int batchBytes = 0;
    // Ends a full batch, letting the locks go until the next.
    auto batchFull = [&] {
        // The size is tested after a document was added, so a batch can pass the maximum by part
        // of its last document. With documents of 1.5 MB, 3 MB goes on and 4.5 MB ends the batch.
        if (batchBytes <= kMaxBatchBytes)
            return false;
        runner->saveState();
        cc().curop()->yielded();
        return true;
    };
    BSONObj object;
    Runner::RunnerState state;
    if (_consumer) {
        // Consumed documents count toward the batch too, so that the locks
        // are let go as often as for batched ones.
        struct ConsumingSink final : Runner::ObjectSink {
            ConsumingSink(const std::function<void(const BSONObj&)>& consumer, int* batchBytes)
                : consumer(consumer), batchBytes(batchBytes) {}
            // The document is consumed before the size is judged, so the one that ends the batch
            // has been delivered and is not read again in the next.
            bool take(const BSONObj& obj) override {
                consumer(obj);
                *batchBytes += obj.objsize();
                return *batchBytes <= kMaxBatchBytes;
            }
            const std::function<void(const BSONObj&)>& consumer;
            // Points at loadBatch's own counter, so that batchFull sees the sum reached here.
            int* const batchBytes;
        } sink(_consumer, &batchBytes);
        // RUNNER_ADVANCED here means that the sink stopped the run with more possibly to come.
        // Other states fall through to the cleanup below.
        state = runner->forEachObject(&object, sink);
        if (state == Runner::RUNNER_ADVANCED && batchFull())
            return;
    } else {
        while ((state = runner->getNext(&object, nullptr)) == Runner::RUNNER_ADVANCED) {
            _batch.push_back(makeDocument(object));
            if (_limit) {
                // The count runs across batches. With a limit of 3 the third document breaks out
                // before the size test, so the client cursor is deleted at once while the
                // documents wait in the batch.
                if (++_docsAddedToBatches == _limit->getLimit())
                    break;
                // Holds as long as the limit is at least 1 and was absorbed before more documents
                // than it allows were loaded.
                verify(_docsAddedToBatches < _limit->getLimit());
            }
            batchBytes += _batch.back().getApproximateSize();
            if (batchFull())
                return;
        }
    }

    // Reached at the end of the data, at the limit or on a runner failure. The client cursor is
    // removed before the state is checked, so the assertions below do not leave it behind.
    _clientCursorId = 0;
    pin.deleteUnderlying();

    uassert(16028, "collection or index disappeared when cursor yielded", state != Runner::RUNNER_DEAD);
    uassert(17285, "cursor encountered an error", state != Runner::RUNNER_ERROR);
    // RUNNER_ADVANCED is a valid state here because the break at the limit leaves the loop with
    // it.
    massert(17286, "Unexpected return from Runner::getNext: " + std::to_string(state),
            state == Runner::RUNNER_EOF || state == Runner::RUNNER_ADVANCED);
}

bool DocumentSourceCursor::setConsumer(std::function<void(const BSONObj&)> consumer) {
    // An empty function passes even when a limit was absorbed, so clearing the consumer is not
    // refused.
    if (_limit && consumer)
        return false;
    _consumer = std::move(consumer);
    return true;
}

Document DocumentSourceCursor::makeDocument(const BSONObj& object) const {
    return _fieldSelection ? extractSelectedFields(object, *_fieldSelection) : Document::fromBsonWithMetadata(object);
}

// Unlike loadBatch, a missing collection or client cursor is no error here, since then there is
// nothing left to destroy. Setting the id to zero makes a repeated call harmless, including the
// one from the destructor.
void DocumentSourceCursor::dispose() {
    if (_clientCursorId != 0) {
        Lock::DBRead lock(_namespace);
        Client::Context context(_namespace, storageGlobalParams.dbpath, false);
        if (Collection* collection = context.db()->getCollection(_namespace)) {
            ClientCursorPin pin(collection, _clientCursorId);
            if (pin.c())
                pin.deleteUnderlying();
        }
        _clientCursorId = 0;
    }
    _batch.clear();
}

// Leaves the loaded batch alone, so its documents are still answered before the failure shows.
// With the id cleared, a later dispose() does not look for the client cursor.
void DocumentSourceCursor::kill() {
    _invalidated = true;
    _clientCursorId = 0;
}

const char* DocumentSourceCursor::getSourceName() const {
    return "$cursor";
}

void DocumentSourceCursor::setSource(DocumentSource*) {
    verify(false);
}

// The first limit is adopted. From then on the next stage is offered to that limit, which decides
// whether it can merge: 10 followed by 3 leaves 3.
bool DocumentSourceCursor::coalesce(const DocumentSourceHandle& next) {
    if (_limit)
        return _limit->coalesce(next);
    auto* nextLimit = dynamic_cast<DocumentSourceLimit*>(next.get());
    if (!nextLimit)
        return false;
    _limit = nextLimit;
    return true;
}

Value DocumentSourceCursor::serialize(bool explain) const {
    if (!explain)
        return Value();
    Status explainStatus = Status::OK();
    std::unique_ptr<TypeExplain> plan;
    {
        // The inner block keeps the lock just for reading the plan; the output document is built
        // after it is released.
        Lock::DBRead lock(_namespace);
        Client::Context context(_namespace, storageGlobalParams.dbpath, false);
        Collection* collection = context.db()->getCollection(_namespace);
        uassert(17362, "Collection dropped.", collection);
        ClientCursorPin pin(collection, _clientCursorId);
        uassert(17135, "Cursor deleted. Was the collection or database dropped?", pin.c());
        Runner* runner = pin.c()->getRunner();
        runner->restoreState();
        TypeExplain* explainRecord = nullptr;
        explainStatus = runner->getInfo(&explainRecord, nullptr);
        // The record is owned from here on, whatever status getInfo returned.
        plan.reset(explainRecord);
        // Puts the runner back into the saved state in which it was found, so that the next batch
        // can restore it.
        runner->saveState();
    }
    EditableDocument out;
    out.addField("query", Value(_queryObj));
    if (!_sortObj.isEmpty())
        out.addField("sort", Value(_sortObj));
    if (_limit)
        out.addField("limit", Value(_limit->getLimit()));
    if (!_projectionObj.isEmpty())
        out.addField("fields", Value(_projectionObj));
    // A plan that cannot be read does not fail the explain; its error text takes the plan's place.
    // An OK status without a record adds neither field.
    if (!explainStatus.isOK())
        out.addField("planError", Value(explainStatus.toString()));
    else if (plan)
        out.addField("plan", Value(cursorPlanDocument(*plan)));
    return Value((DocumentStream() << getSourceName() << Value(out.freeze())).done());
}

}  // namespace telvo
