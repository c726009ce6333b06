/*
 * Checks what a hand-built collection scan does when its collection changes under it or does not
 * exist. The fixture stores documents with ids 0, 1 and 2, then holds the global write lock and a
 * context for the whole test, so that the tests can delete records and call the cursor cache
 * directly. The scans keep manual yielding, so a test that needs invalidation notices registers
 * the runner itself and deregisters it before the runner goes away.
 */
#include "telvo/db/runner/internal_plans.h"

#include <gtest/gtest.h>

#include "telvo/db/catalog/catalog_test_fixture.h"

namespace telvo {
namespace {

class CollectionScanRunnerTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        _locs = appendDocuments("test.c", {idDocument(0), idDocument(1), idDocument(2)});
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>("test.c");
    }
    void TearDown() override {
        // The context is released before the lock it was opened under, and both before the base
        // fixture tears down.
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    Collection* collection() {
        return _ctx->db()->getCollection("test.c");
    }

    static int nextId(Runner* runner) {
        BSONObj obj;
        EXPECT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
        return obj.getField("_id").numberInt();
    }

    std::vector<DiskLoc> _locs;

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

TEST_F(CollectionScanRunnerTest, ADocumentDeletedWhileRegisteredIsSkipped) {
    std::unique_ptr<Runner> runner = makeCollectionScanRunner("test.c", 1);
    EXPECT_EQ(nextId(runner.get()), 0);
    // After id 0 the scan's next record is _locs[1], the one deleted below. Registration brings
    // the notice of the deletion to the runner, so it goes on to id 2 instead of reading a record
    // that is gone.
    runner->saveState();
    collection()->cursorCache()->registerRunner(runner.get());
    collection()->deleteDocument(_locs[1]);
    collection()->cursorCache()->deregisterRunner(runner.get());
    ASSERT_TRUE(runner->restoreState());
    EXPECT_EQ(nextId(runner.get()), 2);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    EXPECT_TRUE(runner->isEOF());
}

TEST_F(CollectionScanRunnerTest, ARegisteredRunnerIsKilledWhenEverythingIsInvalidated) {
    std::unique_ptr<Runner> runner = makeCollectionScanRunner("test.c", -1);
    EXPECT_EQ(nextId(runner.get()), 2);
    collection()->cursorCache()->registerRunner(runner.get());
    collection()->cursorCache()->invalidateAll(false);
    // Ids 1 and 0 are still unread, yet the killed runner reports RUNNER_DEAD, not an ordinary
    // end, and cannot be restored.
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_FALSE(runner->restoreState());
    // The cache forgot it: deregistering is harmless.
    collection()->cursorCache()->deregisterRunner(runner.get());
}

TEST_F(CollectionScanRunnerTest, AMissingCollectionGivesNothingAndCannotResume) {
    // The fixture's context is on the same database, so only the collection lookup fails. Unlike a
    // killed runner, this one reports RUNNER_EOF.
    std::unique_ptr<Runner> runner = makeCollectionScanRunner("test.none", 1);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_FALSE(runner->restoreState());
    EXPECT_EQ(runner->ns(), "test.none");
}

TEST(RunnerStateTest, StatesHaveTheirNames) {
    EXPECT_EQ(Runner::statestr(Runner::RUNNER_ADVANCED), "RUNNER_ADVANCED");
    EXPECT_EQ(Runner::statestr(Runner::RUNNER_EOF), "RUNNER_EOF");
    EXPECT_EQ(Runner::statestr(Runner::RUNNER_DEAD), "RUNNER_DEAD");
    EXPECT_EQ(Runner::statestr(Runner::RUNNER_ERROR), "RUNNER_ERROR");
}

}  // namespace
}  // namespace telvo
