/*
 * Checks name parsing, lookup, opening and closing of databases through the one process-wide
 * holder, so what a test leaves open or remembered is state shared with later calls. Refusals are
 * caught as values and compared by code, and in places by message. Two references serve as the
 * expected answer: _todb for names and getFromMaps for lookups, which reads the maps and leaves
 * the thread's remembered entry alone. The order of calls matters: a lookup fills that entry, a
 * close makes it stale, and the lock held at the call decides between an answer and an assertion.
 */
#include "telvo/db/catalog/database_holder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::thrownException;

// An empty string has no dot and meets 13074, while ".c" has its dot at position 0 and meets
// 13075; their messages are the same, so only the code tells them apart. The 13280 message carries
// the whole namespace, not just the database part.
TEST(DatabaseHolderName, DatabasePartOfANamespace) {
    EXPECT_EQ(DatabaseHolder::_todb("test.c"), "test");
    EXPECT_EQ(DatabaseHolder::_todb("test"), "test");
    const struct {
        const char* ns;
        int code;
        const char* message;
    } cases[] = {
        {"", 13074, "db name can't be empty"},
        {".c", 13075, "db name can't be empty"},
        {"a b.c", 13280, "invalid db name: a b.c"},
        {"a/b.c", 13280, "invalid db name: a/b.c"},
    };
    for (const auto& c : cases) {
        const auto thrown = thrownException([&] { DatabaseHolder::_todb(c.ns); });
        ASSERT_TRUE(thrown) << c.ns;
        EXPECT_EQ(thrown->code, c.code) << c.ns;
        EXPECT_EQ(thrown->message, c.message) << c.ns;
    }
}

class DatabaseHolderTest : public unittest::DatabaseTest {};

TEST_F(DatabaseHolderTest, OpenDatabaseIsReturnedUnderAReadLock) {
    appendDocuments("held.c", {});
    Lock::DBRead lk("held.c");
    // Starts as true so that the check below proves the call wrote false.
    bool justCreated = true;
    Database* db = globalDatabaseHolder().getOrCreate("held.c", storageGlobalParams.dbpath, justCreated);
    EXPECT_FALSE(justCreated);
    // With no dot the whole string is the database name, so "held" and "held.c" reach the same
    // entry, here the one getOrCreate has just remembered.
    EXPECT_EQ(db, globalDatabaseHolder().get("held", storageGlobalParams.dbpath));
}

// An open database is found before the name's checks run; every other
// namespace meets them as _todb does, and one that shares the open name's
// first bytes opens a database of its own.
TEST_F(DatabaseHolderTest, OpenDatabaseLookupAnswersAsTheNameChecks) {
    appendDocuments("held.c", {});
    // A write lock is needed because "hel.c" and "heldx.c" get as far as opening a database; under
    // a read lock they would end in 15927 instead.
    Lock::GlobalWrite lk;
    DatabaseHolder& holder = globalDatabaseHolder();
    Database* const held = holder.get("held", storageGlobalParams.dbpath);
    ASSERT_NE(held, nullptr);
    // The name ends at the first dot: "held.c.d" gives "held", but "held .c" gives "held " with a
    // space, which is refused with 13280.
    for (const char* ns : {"held", "held.c", "held.c.d", "hel.c", "heldx.c", "", ".held", "held .c", "a/b.c"}) {
        bool justCreated = false;
        Database* found = nullptr;
        const auto thrown =
            thrownException([&] { found = holder.getOrCreate(ns, storageGlobalParams.dbpath, justCreated); });
        const auto expected = thrownException([&] { DatabaseHolder::_todb(ns); });
        // Must stop the test on a mismatch, since expected is dereferenced below whenever thrown
        // is set.
        ASSERT_EQ(thrown.has_value(), expected.has_value()) << ns;
        if (thrown) {
            EXPECT_EQ(thrown->code, expected->code) << ns;
            EXPECT_EQ(thrown->message, expected->message) << ns;
            // A refused name has no database to compare, and calling _todb on it below would throw
            // outside the catching helper.
            continue;
        }
        const bool sameDatabase = DatabaseHolder::_todb(ns) == "held";
        EXPECT_EQ(found == held, sameDatabase) << ns;
        EXPECT_EQ(justCreated, !sameDatabase) << ns;
    }
}

// The database is open, so the name is found, yet both the remembered path and the map path assert
// the lock before they return it.
TEST_F(DatabaseHolderTest, OpenDatabaseNeedsALockOfItsNamespace) {
    appendDocuments("held.c", {});
    bool justCreated = false;
    const auto thrown = thrownException(
        [&] { globalDatabaseHolder().getOrCreate("held.c", storageGlobalParams.dbpath, justCreated); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16104);
}

// A thread that asks again for the database it found last gets it again,
// under the same checks, until the database closes: a closed database is
// not found, and opening it under a read lock is refused as for any other.
TEST_F(DatabaseHolderTest, TheLastDatabaseFoundIsFoundAgainUntilItCloses) {
    unittest::LogCapture logs;
    appendDocuments("held.c", {});
    DatabaseHolder& holder = globalDatabaseHolder();
    const std::string& path = storageGlobalParams.dbpath;
    {
        Lock::DBRead lk("held.c");
        bool justCreated = true;
        Database* const first = holder.getOrCreate("held.c", path, justCreated);
        ASSERT_NE(first, nullptr);
        justCreated = true;
        // A different collection of the same database: the remembered entry is matched on "held",
        // not on the full namespace.
        EXPECT_EQ(holder.getOrCreate("held.d", path, justCreated), first);
        EXPECT_FALSE(justCreated);
    }
    // Releasing the read lock does not move the change count, so the remembered entry still
    // matches here and it is the lock assertion on that path that refuses.
    const auto unlocked = thrownException([&] {
        bool justCreated = false;
        holder.getOrCreate("held.c", path, justCreated);
    });
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(unlocked->code, 16104);
    {
        Lock::GlobalWrite lk;
        Client::Context context("held.c", path);
        // Closing deletes the database, so first must not be used from here on. Forgetting it
        // moves the change count, which makes the thread's entry stale.
        Database::closeDatabase("held", path);
    }
    Lock::DBRead lk("held.c");
    const auto reopened = thrownException([&] {
        bool justCreated = false;
        holder.getOrCreate("held.c", path, justCreated);
    });
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->code, 15927);
    EXPECT_EQ(holder.get("held.c", path), nullptr);
}

// A lookup of the database the thread found last answers as the maps do:
// the remembered database for every namespace of its name, _todb's
// exception for an invalid name, null for an unopened one, and without a
// lock the lock's assertion.
TEST_F(DatabaseHolderTest, RememberedLookupAnswersAsTheMaps) {
    appendDocuments("held.c", {});
    DatabaseHolder& holder = globalDatabaseHolder();
    const std::string& path = storageGlobalParams.dbpath;
    const char* const namespaces[] = {"held", "held.c", "held.c.d", "hel.c", "heldx.c", "", ".held", "held .c", "a/b.c"};
    for (const bool locked : {true, false}) {
        for (const char* ns : namespaces) {
            {
                // Makes "held" the remembered database before each case, then drops the lock so
                // that the case runs under its own lock or none.
                Lock::DBRead lk("held.c");
                ASSERT_NE(holder.get("held.c", path), nullptr);
            }
            // Holds the global read lock to the end of the iteration when engaged. Left empty,
            // even an invalid name such as "" meets the lock's assertion, because getFromMaps
            // asserts the lock before it calls _todb.
            std::optional<Lock::GlobalRead> lk;
            if (locked)
                lk.emplace();
            Database* found = nullptr;
            Database* expected = nullptr;
            const auto thrown = thrownException([&] { found = holder.get(ns, path); });
            const auto expectedThrown = thrownException([&] { expected = holder.getFromMaps(ns, path); });
            ASSERT_EQ(thrown.has_value(), expectedThrown.has_value()) << ns << (locked ? " locked" : " unlocked");
            if (thrown) {
                EXPECT_EQ(thrown->code, expectedThrown->code) << ns;
                EXPECT_EQ(thrown->message, expectedThrown->message) << ns;
                continue;
            }
            EXPECT_EQ(found, expected) << ns;
            EXPECT_EQ(found != nullptr, DatabaseHolder::_todb(ns) == "held") << ns;
        }
    }
}

// Databases opened, closed and looked up in a generated order: each
// lookup, remembered or not, answers as the maps do.
TEST_F(DatabaseHolderTest, LookupsAgreeWithTheMapsWhileDatabasesOpenAndClose) {
    unittest::LogCapture logs;
    DatabaseHolder& holder = globalDatabaseHolder();
    const std::string& path = storageGlobalParams.dbpath;
    const std::vector<std::string> names = {"gen0", "gen1", "gen2"};
    const std::vector<std::string> namespaces = {"gen0", "gen0.c", "gen1.c", "gen1.c.d", "gen2.x", "gen3.c", "gen.c"};
    // The fixed seed gives the same sequence on each run, so the round number in a failure message
    // can be reached again.
    std::mt19937 random(68);
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 20000 : 600;
    for (int round = 0; round < rounds; ++round) {
        // 0 opens, 1 closes and 2 to 5 look up, so about four rounds in six are lookups.
        const int action = static_cast<int>(random() % 6);
        const std::string& name = names[random() % names.size()];
        if (action == 0) {
            Lock::GlobalWrite lk;
            Client::Context context(name + ".c", path);
        } else if (action == 1) {
            Lock::GlobalWrite lk;
            // Asks the maps directly so that the thread's entry stays as the last lookup left it.
            // Without the check, the context below would open a closed database just to close it.
            if (holder.getFromMaps(name, path)) {
                Client::Context context(name + ".c", path);
                // If the entry was remembered at count 7, this leaves the count at 8 or more, so
                // the next get of that name goes to the maps and finds null.
                Database::closeDatabase(name, path);
            }
        } else {
            // "gen3.c" and "gen.c" are never opened here, so they cover the null answer; "gen" is
            // also a prefix of the names that are opened.
            const std::string& ns = namespaces[random() % namespaces.size()];
            Lock::DBRead lk(ns);
            // Twice: the first lookup may leave the database remembered.
            for (int time = 0; time < 2; ++time)
                ASSERT_EQ(holder.get(ns, path), holder.getFromMaps(ns, path)) << "round " << round << " " << ns;
        }
    }
}

TEST_F(DatabaseHolderTest, IsLoadedNeedsTheWriteLockOfTheDatabase) {
    appendDocuments("held.c", {});
    {
        Lock::GlobalWrite lk;
        bool justCreated = true;
        globalDatabaseHolder().getOrCreate("held.c", storageGlobalParams.dbpath, justCreated);
    }
    {
        Lock::DBRead lk("held.c");
        // The read lock covers "held", but isLoaded demands a write lock, and the assertion comes
        // before the maps are read.
        const auto thrown =
            thrownException([] { globalDatabaseHolder().isLoaded("held.x", storageGlobalParams.dbpath); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 16105);
    }
    Lock::DBWrite lk("held.c");
    EXPECT_TRUE(globalDatabaseHolder().isLoaded("held.x", storageGlobalParams.dbpath));
}

TEST_F(DatabaseHolderTest, OpeningUnderAReadLockIsRefused) {
    unittest::LogCapture logs;
    // The refused opening is logged at any log level, because the missing write lock alone is
    // enough to log it, and the line is written before the assertion throws.
    Lock::DBRead lk("unopened.c");
    bool justCreated = false;
    const auto thrown = thrownException(
        [&] { globalDatabaseHolder().getOrCreate("unopened.c", storageGlobalParams.dbpath, justCreated); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 15927);
    // The configured data path shows as an empty text.
    EXPECT_EQ(logs.count("opening db:  unopened"), 1);
    EXPECT_EQ(globalDatabaseHolder().get("unopened.c", storageGlobalParams.dbpath), nullptr);
}

// closeAll collects the names in a sorted set, so the reply lists a1 before c1 whatever order they
// were opened in. The exact counts need no other database to be open under the path.
TEST_F(DatabaseHolderTest, CloseAllSkipsDatabasesWithBackgroundWorkUnlessForced) {
    appendDocuments("b1.c", {});
    appendDocuments("a1.c", {});
    appendDocuments("c1.c", {});
    {
        BackgroundOperation busy("b1.c");
        Lock::GlobalWrite lk;
        BSONObjBuilder result;
        EXPECT_TRUE(globalDatabaseHolder().closeAll(storageGlobalParams.dbpath, result, false));
        const BSONObj reply = result.obj();
        const BSONObj dbs = reply.getObjectField("dbs");
        EXPECT_EQ(dbs.nFields(), 2);
        EXPECT_EQ(dbs.getField("0").str(), "a1");
        EXPECT_EQ(dbs.getField("1").str(), "c1");
        EXPECT_EQ(reply.getField("nNotClosed").numberInt(), 1);
        EXPECT_TRUE(globalDatabaseHolder().isLoaded("b1", storageGlobalParams.dbpath));
        EXPECT_FALSE(globalDatabaseHolder().isLoaded("a1", storageGlobalParams.dbpath));
    }
    Lock::GlobalWrite lk;
    BSONObjBuilder forced;
    globalDatabaseHolder().closeAll(storageGlobalParams.dbpath, forced, true);
    const BSONObj reply = forced.obj();
    // Only b1 was still open, hence one name. nNotClosed is appended only when it is not zero, so
    // here the field is absent rather than 0.
    EXPECT_EQ(reply.getObjectField("dbs").nFields(), 1);
    EXPECT_TRUE(reply.getField("nNotClosed").eoo());
}

// A path the holder has never seen gives an empty map, so the loop closes nothing, but the "dbs"
// array is still started and finished and the call returns true.
TEST_F(DatabaseHolderTest, CloseAllOfAnEmptyPath) {
    Lock::GlobalWrite lk;
    BSONObjBuilder result;
    EXPECT_TRUE(globalDatabaseHolder().closeAll("/nowhere/open", result, false));
    const BSONObj reply = result.obj();
    EXPECT_TRUE(reply.getObjectField("dbs").isEmpty());
    EXPECT_TRUE(reply.getField("nNotClosed").eoo());
}

TEST_F(DatabaseHolderTest, ShortNamesListADatabaseOnceAcrossPaths) {
    unittest::TempDir other("otherpath");
    {
        Lock::GlobalWrite lk;
        Client::Context here("twice.c");
        // The same name under a second path is a separate database with its own registry entry;
        // the set passed to getAllShortNames merges the two names into one.
        Client::Context there("twice.c", other.path().string());
        std::set<std::string> names;
        globalDatabaseHolder().getAllShortNames(names);
        EXPECT_EQ(names.count("twice"), 1u);
    }
    Lock::GlobalWrite lk;
    BSONObjBuilder result;
    // Runs after both contexts have ended and while the temporary directory object still exists,
    // so no database stays registered under that path afterwards. The "twice" under the configured
    // path is not touched.
    globalDatabaseHolder().closeAll(other.path().string(), result, true);
}

}  // namespace
}  // namespace telvo
