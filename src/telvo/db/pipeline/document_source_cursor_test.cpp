/*
 * Runs the stage against a real collection, with client cursors prepared by openCursor. The cases
 * follow a cursor's life: documents coming out in batches, the client cursor disappearing when the
 * data or the limit is reached, and the error codes when something is killed, dropped or deleted
 * between batches. Large documents force batch ends at known places, and cursorExists shows from
 * outside whether the client cursor is still registered. The last case reads the explain output.
 */
#include "telvo/db/pipeline/document_source_cursor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"

namespace telvo {
namespace document_source_cursor_test {

class DocumentSourceCursorTest : public unittest::StageCollectionTest {
protected:
    // A registered client cursor over the collection's documents matching
    // filter, parked as the pipeline preparation leaves it.
    CursorId openCursor(const BSONObj& filter = BSONObj()) {
        // Ownership moves along: the query is released to getRunner, and the runner it makes is
        // passed to the client cursor. Callers keep just the id, as the stage does.
        std::unique_ptr<CanonicalQuery> query;
        EXPECT_TRUE(CanonicalQuery::canonicalize(kNs, filter, BSONObj(), BSONObj(), &query).isOK());
        Runner* runner = nullptr;
        const Status status = getRunner(collection(), query.release(), &runner);
        EXPECT_TRUE(status.isOK()) << status.toString();
        runner->setYieldPolicy(Runner::YIELD_AUTO);
        auto* cursor = new ClientCursor(collection(), runner);
        // loadBatch begins with restoreState, so the runner has to be handed over in its saved
        // state.
        runner->saveState();
        return cursor->cursorid();
    }
    boost::intrusive_ptr<DocumentSourceCursor> source(CursorId id) {
        return DocumentSourceCursor::create(kNs, id, context);
    }
    bool cursorExists(CursorId id) {
        return collection()->cursorCache()->find(id) != nullptr;
    }
    void insertNumbered(int count) {
        for (int i = 0; i < count; ++i)
            insert(numberedDocument(i));
    }
    // count documents {_id: i, f: <1.5 MB string>}.
    void insertOfOneAndAHalfMegabytes(int count) {
        // At 1.5 MB each, two documents stay below the batch maximum of 4 MB and the third passes
        // it.
        const std::string filler(1536 * 1024, 'f');
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder b;
            b.append("_id", i);
            b.append("f", StringData(filler));
            insert(b.obj());
        }
    }
    // Field a repeats 0, 1, 2 so that filters can pick a known share: number 4 is {_id: 4, a: 1,
    // s: {x: 4, y: -4}}.
    static BSONObj numberedDocument(int i) {
        BSONObjBuilder b;
        b.append("_id", i);
        b.append("a", i % 3);
        BSONObjBuilder sub;
        sub.append("x", i);
        sub.append("y", -i);
        b.append("s", sub.obj());
        return b.obj();
    }
    // This fixture derives from the collection fixture, so the pipeline fixture's helper is
    // reached by name.
    template <typename Call>
    static int errorCodeOf(Call call) {
        return DocumentSourceTestBase::errorCodeOf(call);
    }

    // Must stay declared before context, whose initializer uses it; members are initialized in the
    // order of their declaration.
    CountingInterruptStatus interrupts;
    ExpressionContextHandle context{new ExpressionContext(interrupts, NamespaceString(kNs))};
};

TEST_F(DocumentSourceCursorTest, YieldsEveryDocumentAndFreesTheCursor) {
    insertNumbered(5);
    const CursorId id = openCursor();
    auto cursor = source(id);
    std::vector<BSONObj> out = DocumentSourceTestBase::drain(*cursor);
    ASSERT_EQ(5u, out.size());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(numberedDocument(i).jsonString(), out[i].jsonString());
    // Reaching the end deletes the client cursor without a call to dispose.
    EXPECT_FALSE(cursorExists(id));
    EXPECT_FALSE(cursor->getNext());
}

TEST_F(DocumentSourceCursorTest, FieldSelectionBuildsOnlyTheNeededFields) {
    insertNumbered(3);
    DependencyTracker deps;
    deps.fields = {"a", "s.x"};
    // Of a = 0, 1, 2 the filter leaves two documents. The expected results lack _id and s.y,
    // because the selection names just a and s.x.
    auto cursor = source(openCursor(fromjson("{a: {$gte: 1}}")));
    cursor->setProjection(deps.asProjection(), deps.asFieldSelection());
    std::vector<BSONObj> out = DocumentSourceTestBase::drain(*cursor);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(fromjson("{a: 1, s: {x: 1}}").jsonString(), out[0].jsonString());
    EXPECT_EQ(fromjson("{a: 2, s: {x: 2}}").jsonString(), out[1].jsonString());
}

TEST_F(DocumentSourceCursorTest, AbsorbedLimitStopsTheQuery) {
    insertNumbered(10);
    const CursorId id = openCursor();
    auto cursor = source(id);
    EXPECT_EQ(-1, cursor->getLimit());
    // The first limit is adopted by the cursor, the second is merged into it and the smaller one
    // wins. A stage that is not a limit is refused and leaves the value at 3.
    EXPECT_TRUE(cursor->coalesce(DocumentSourceLimit::create(context, 10)));
    EXPECT_TRUE(cursor->coalesce(DocumentSourceLimit::create(context, 3)));
    EXPECT_FALSE(cursor->coalesce(DocumentSourceHandle(new DocumentListSource(context, {}))));
    EXPECT_EQ(3, cursor->getLimit());
    EXPECT_TRUE(cursor->getNext());
    // The first getNext loaded all three documents, and reaching the limit deleted the client
    // cursor. The next two calls are served from the batch.
    EXPECT_FALSE(cursorExists(id));
    EXPECT_TRUE(cursor->getNext());
    EXPECT_TRUE(cursor->getNext());
    EXPECT_FALSE(cursor->getNext());
}

TEST_F(DocumentSourceCursorTest, KillReturnsTheBatchThenFails) {
    insertNumbered(3);
    auto cursor = source(openCursor());
    // Loads all three small documents in one batch, so two are left when kill comes.
    EXPECT_TRUE(cursor->getNext());
    cursor->kill();
    EXPECT_TRUE(cursor->getNext());
    EXPECT_TRUE(cursor->getNext());
    // The query had already been read to its end, yet the answer is 17361 and not a normal end,
    // since the killed state is checked first.
    EXPECT_EQ(17361, errorCodeOf([&] { cursor->getNext(); }));
}

TEST_F(DocumentSourceCursorTest, BatchesEndAfterFourMegabytes) {
    insertOfOneAndAHalfMegabytes(4);
    const CursorId id = openCursor();
    auto cursor = source(id);
    // These three make up the first batch, which ends at 4.5 MB with the fourth document unread.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(cursor->getNext()) << i;
    EXPECT_TRUE(cursorExists(id));  // parked between batches
    ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    // The batch is used up, so this call has to go back to the collection. Its absence is noticed
    // before the client cursor is looked for, hence 17358 and not 16950.
    EXPECT_EQ(17358, errorCodeOf([&] { cursor->getNext(); }));
}

TEST_F(DocumentSourceCursorTest, ConsumedDocumentsEndBatchesAfterFourMegabytesToo) {
    insertOfOneAndAHalfMegabytes(7);
    const CursorId id = openCursor();
    auto cursor = source(id);
    // Each consumed document's _id, with the batches ended before it: each
    // ends with the locks let go, counted as a yield of the operation.
    const int yieldsBefore = cc().curop()->numYields();
    std::vector<std::pair<int, int>> consumed;
    // The lambda refers to locals of this test, so it must not be called after they are gone. The
    // stage reads to its end within the test and does not call it again.
    ASSERT_TRUE(cursor->setConsumer([&](const BSONObj& obj) {
        consumed.emplace_back(obj.getField("_id").numberInt(), cc().curop()->numYields() - yieldsBefore);
    }));
    // One call runs through all three batches, because getNext keeps loading while the batch is
    // empty and the client cursor is open.
    EXPECT_FALSE(cursor->getNext());
    EXPECT_FALSE(cursorExists(id));
    // Three documents of 1.5 MB pass four: batches of three, three and one.
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 2}};
    EXPECT_EQ(consumed, expected);
    // The last batch ends with the data and not by its size, so it adds no yield: three batches,
    // two yields.
    EXPECT_EQ(cc().curop()->numYields() - yieldsBefore, 2);
}

TEST_F(DocumentSourceCursorTest, DeletedCursorFailsTheNextBatch) {
    insertNumbered(2);
    const CursorId id = openCursor();
    auto cursor = source(id);
    {
        // The block lets the pin go before the stage looks for the same id.
        ClientCursorPin pin(collection(), id);
        pin.deleteUnderlying();
    }
    // The collection still exists, so the check for it passes and the missing client cursor is
    // what fails.
    EXPECT_EQ(16950, errorCodeOf([&] { cursor->getNext(); }));
}

TEST_F(DocumentSourceCursorTest, DisposeDestroysTheClientCursor) {
    insertNumbered(2);
    const CursorId id = openCursor();
    auto cursor = source(id);
    cursor->dispose();
    EXPECT_FALSE(cursorExists(id));
    // Disposing is an ordinary end: no document was read before, and getNext answers nothing
    // instead of an error.
    EXPECT_FALSE(cursor->getNext());
    DocumentListSource other(context, {});
    EXPECT_THROW(cursor->setSource(&other), AssertionException);
    EXPECT_TRUE(cursor->isValidInitialSource());
    EXPECT_STREQ("$cursor", cursor->getSourceName());
}

TEST_F(DocumentSourceCursorTest, ExplainShowsQueryLimitAndPlan) {
    insertNumbered(2);
    auto cursor = source(openCursor(fromjson("{a: 1}")));
    // The filter given to openCursor is what runs; setQuery just records what explain will show.
    cursor->setQuery(fromjson("{a: 1}"));
    EXPECT_TRUE(cursor->serialize(false).missing());
    // getOwned copies the embedded object, which otherwise would point into the buffer of a
    // temporary that dies with this statement.
    const BSONObj bare =
        cursor->serialize(true).getDocument().toBson().getField("$cursor").embeddedObject().getOwned();
    EXPECT_EQ(fromjson("{a: 1}").jsonString(), bare.getField("query").embeddedObject().jsonString());
    EXPECT_FALSE(bare.hasFieldNamed("sort"));
    EXPECT_FALSE(bare.hasFieldNamed("fields"));
    EXPECT_FALSE(bare.hasFieldNamed("limit"));
    EXPECT_TRUE(bare.hasFieldNamed("plan")) << bare.jsonString();

    cursor->setSort(fromjson("{a: 1}"));
    cursor->coalesce(DocumentSourceLimit::create(context, 4));
    DependencyTracker deps;
    deps.fields = {"a"};
    cursor->setProjection(deps.asProjection(), deps.asFieldSelection());
    // A second explain on the same cursor works because the first one saved the runner's state
    // again.
    const BSONObj full =
        cursor->serialize(true).getDocument().toBson().getField("$cursor").embeddedObject().getOwned();
    std::vector<std::string> names;
    BSONObjIterator it(full);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    // The vectors are compared in order, so the position of the fields is checked along with their
    // presence.
    EXPECT_EQ((std::vector<std::string>{"query", "sort", "limit", "fields", "plan"}), names);
}

}  // namespace document_source_cursor_test
}  // namespace telvo
