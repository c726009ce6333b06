/*
 * Registers operations and checks what the static queries, the assertions and the dump then
 * report. The registry is shared by the whole process, so each test uses database names of its own
 * and lets its operations end before it returns. The dump test depends on this, as it starts by
 * expecting an empty listing.
 */
#include "telvo/db/catalog/background_operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

TEST(BackgroundOperation, DatabaseStaysInProgressUntilItsLastOperationEnds) {
    auto first = std::make_unique<BackgroundOperation>("bgdb.a");
    auto second = std::make_unique<BackgroundOperation>("bgdb.b");
    EXPECT_TRUE(BackgroundOperation::inProgressForDatabase("bgdb"));
    EXPECT_TRUE(BackgroundOperation::inProgressForNamespace("bgdb.a"));

    // Ending the first operation frees its namespace at once, while the database's count only
    // falls from 2 to 1.
    first.reset();
    EXPECT_TRUE(BackgroundOperation::inProgressForDatabase("bgdb"));
    EXPECT_FALSE(BackgroundOperation::inProgressForNamespace("bgdb.a"));
    EXPECT_TRUE(BackgroundOperation::inProgressForNamespace("bgdb.b"));

    second.reset();
    EXPECT_FALSE(BackgroundOperation::inProgressForDatabase("bgdb"));
    EXPECT_FALSE(BackgroundOperation::inProgressForNamespace("bgdb.b"));
}

TEST(BackgroundOperation, TwoOperationsOnOneNamespaceKeepItUntilBothEnd) {
    auto first = std::make_unique<BackgroundOperation>("bgtwice.c");
    auto second = std::make_unique<BackgroundOperation>("bgtwice.c");
    // Only one of the two equal entries may go here; erasing by value would remove both.
    first.reset();
    EXPECT_TRUE(BackgroundOperation::inProgressForNamespace("bgtwice.c"));
    second.reset();
    EXPECT_FALSE(BackgroundOperation::inProgressForNamespace("bgtwice.c"));
}

TEST(BackgroundOperation, NamespaceWithoutDotCountsForTheEmptyDatabase) {
    BackgroundOperation op("nodot");
    EXPECT_TRUE(BackgroundOperation::inProgressForDatabase(""));
    EXPECT_TRUE(BackgroundOperation::inProgressForNamespace("nodot"));
}

TEST(BackgroundOperation, AssertionsRefuseWithTheirCodes) {
    BackgroundOperation op("bgassert.x");
    const auto db = unittest::thrownException([] { BackgroundOperation::assertNoneForDatabase("bgassert"); });
    // The result is dereferenced below, so a missing exception must end the test here.
    ASSERT_TRUE(db);
    EXPECT_EQ(db->code, 12586);
    EXPECT_EQ(db->message, "cannot perform operation: a background operation is currently running for this database");
    const auto ns = unittest::thrownException([] { BackgroundOperation::assertNoneForNamespace("bgassert.x"); });
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->code, 12587);
    // The same database but another collection: the namespace check goes by the full name and
    // throws nothing.
    EXPECT_FALSE(unittest::thrownException([] { BackgroundOperation::assertNoneForNamespace("bgassert.y"); }));
}

// The empty case must come first, since the operations made below last until the test ends.
TEST(BackgroundOperation, DumpListsNamespacesThenBusyDatabases) {
    {
        std::stringstream empty;
        BackgroundOperation::dump(empty);
        EXPECT_EQ(empty.str(), "");
    }
    // Registered in reverse order, to show that the listing is sorted by name and not by start.
    BackgroundOperation a("dumpdb.b");
    BackgroundOperation b("dumpdb.a");
    std::stringstream ss;
    BackgroundOperation::dump(ss);
    EXPECT_EQ(ss.str(), "\n<b>Background Jobs in Progress</b>\n  dumpdb.a\n  dumpdb.b\ndatabase dumpdb: 2\n");
}

}  // namespace
}  // namespace telvo
