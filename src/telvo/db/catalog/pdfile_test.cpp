/*
 * Checks drops and repairs on real files in the data directory. fill() makes a database with a
 * known set of surviving documents and one extra index, and contents() reads both back, so a test
 * can tell whether a copy is complete. The crash tests let a repair die in a child process at a
 * chosen file move, then gather one set of files into a directory of their own and open it there.
 * The helpers take the global write lock themselves and let go of the database context when they
 * return.
 */
#include "telvo/db/catalog/pdfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

// The ids run from 0 to 59; fill() deletes the odd ones, which leaves 30 documents.
constexpr int kDocuments = 60;

class DatabaseOperationsTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Puts the reserved directories of a repair next to the data files, where the tests look
        // for them through data().
        storageGlobalParams.repairPath = storageGlobalParams.dbpath;
    }

    fs::path data() const {
        return fs::path(storageGlobalParams.dbpath);
    }

    // A collection "<db>.c" with documents {_id: i, a: i % 7}, an index on a,
    // and every odd document deleted again.
    void fill(const std::string& db) {
        Lock::GlobalWrite lk;
        const std::string ns = db + ".c";
        Client::Context ctx(ns);
        Collection* c = ctx.db()->createCollection(ns);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(DOC("key" << DOC("a" << 1) << "name" << "a_1" << "ns" << ns), false, false)
                        .isOK());
        // The odd documents are deleted after all inserts, which leaves holes between the live
        // ones. A repair has to carry over the live documents and none of the deleted ones.
        std::vector<DiskLoc> odd;
        for (int i = 0; i < kDocuments; ++i) {
            const StatusWith<DiskLoc> loc = c->insertDocument(DOC("_id" << i << "a" << i % 7), true);
            ASSERT_TRUE(loc.isOK());
            if (i % 2)
                odd.push_back(loc.getValue());
        }
        for (const DiskLoc& loc : odd)
            c->deleteDocument(loc);
    }

    // The ids of "<db>.c" and the names of its indexes, with the database
    // opened from path.
    std::pair<std::set<int>, std::set<std::string>> contents(const std::string& db,
                                                             const std::string& path = storageGlobalParams.dbpath) {
        // Opens the database from path when it is not open yet and leaves it open. A missing
        // collection gives two empty sets instead of a failure, so the comparison in the test
        // reports it.
        Lock::GlobalWrite lk;
        const std::string ns = db + ".c";
        Client::Context ctx(ns, path);
        Collection* c = ctx.db()->getCollection(ns);
        std::set<int> ids;
        std::set<std::string> indexes;
        if (!c)
            return {ids, indexes};
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            ids.insert(c->docFor(it->getNext()).getField("_id").numberInt());
        IndexCatalog::IndexIterator ii = c->getIndexCatalog()->getIndexIterator(false);
        while (ii.more())
            indexes.insert(ii.next()->indexName());
        return {ids, indexes};
    }

    // What fill() leaves behind: 0, 2, 4 and so on up to 58.
    static std::set<int> evenIds() {
        std::set<int> ids;
        for (int i = 0; i < kDocuments; i += 2)
            ids.insert(i);
        return ids;
    }

    bool repair(const std::string& db, std::string& errmsg, bool preserve, bool backup) {
        // repairDatabase() expects both the write lock and a current context on the database, and
        // fails its checks without them.
        Lock::GlobalWrite lk;
        Client::Context ctx(db);
        return repairDatabase(db, errmsg, preserve, backup);
    }
};

TEST_F(DatabaseOperationsTest, DropRemovesExactlyTheDatabasesFiles) {
    fill("test");
    // A name that starts with "test" shows that the files are matched by the full database name
    // and not by a prefix.
    fill("testx");
    {
        Lock::GlobalWrite lk;
        Client::Context ctx("test");
        dropDatabase("test");
        // The drop also clears the pointer in the context that is still in scope, so no one is
        // left holding the closed database.
        EXPECT_EQ(ctx.db(), nullptr);
        EXPECT_FALSE(globalDatabaseHolder().isLoaded("test", storageGlobalParams.dbpath));
    }
    EXPECT_FALSE(fs::exists(data() / "test.ns"));
    EXPECT_FALSE(fs::exists(data() / "test.0"));
    EXPECT_TRUE(fs::exists(data() / "testx.ns"));
    EXPECT_TRUE(fs::exists(data() / "testx.0"));
    EXPECT_EQ(contents("testx").first, evenIds());
}

TEST_F(DatabaseOperationsTest, DropAllKeepsOnlyLocal) {
    // Two names that begin with "local" make sure that the exception is an exact match.
    for (const char* db : {"local", "localdb", "locals"})
        fill(db);
    // With everything closed, the names can only come from the data directory, and each database
    // has to be opened again to be dropped.
    closeAll();
    dropAllDatabasesExceptLocal();
    EXPECT_TRUE(fs::exists(data() / "local.ns"));
    EXPECT_FALSE(fs::exists(data() / "localdb.ns"));
    EXPECT_FALSE(fs::exists(data() / "locals.ns"));
}

TEST_F(DatabaseOperationsTest, RepairRebuildsDocumentsAndIndexes) {
    struct Case {
        bool backup;
        bool keepsReserved;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        // Each round starts from a fresh database, because the previous one is dropped at the end
        // of the loop.
        fill("test");
        const std::int64_t before = dbSize("test");
        std::string errmsg;
        ASSERT_TRUE(repair("test", errmsg, false, c.backup)) << errmsg;
        EXPECT_FALSE(inDBRepair);
        {
            Lock::GlobalWrite lk;
            // Asked before contents() runs, since that opens the database again.
            EXPECT_FALSE(globalDatabaseHolder().isLoaded("test", storageGlobalParams.dbpath));
        }

        const auto [ids, indexes] = contents("test");
        EXPECT_EQ(ids, evenIds());
        // "_id_" was not created by name in fill(), yet the repaired collection must have it
        // besides "a_1".
        EXPECT_EQ(indexes, (std::set<std::string>{"_id_", "a_1"}));

        // The name starts with "backup" when the old files are kept and with "_tmp" otherwise.
        const fs::path reserved = data() / (c.backup ? "backup_repairDatabase_0" : "_tmp_repairDatabase_0");
        EXPECT_EQ(fs::exists(reserved), c.keepsReserved);
        if (c.backup) {
            EXPECT_TRUE(fs::exists(reserved / "test.ns.bak"));
            EXPECT_TRUE(fs::exists(reserved / "test.0.bak"));
            // The clone's own files have moved out to the data directory, so only the renamed
            // originals remain.
            EXPECT_FALSE(fs::exists(reserved / "test.ns"));
        } else {
            // Without per-database directories a repair still leaves one.
            EXPECT_TRUE(fs::is_directory(data() / "test"));
        }
        EXPECT_GT(before, 0);

        Lock::GlobalWrite lk;
        Client::Context ctx("test");
        dropDatabase("test");
    }
}

TEST_F(DatabaseOperationsTest, RepairWithTooLittleSpaceChangesNothing) {
    fill("test");
    // A sparse file past the data files that are opened, counted by its
    // length only: far more than the volume holds.
    closeAll();
    {
        std::ofstream(data() / "test.5");
    }
    std::error_code ec;
    // 8ull << 40 is 8796093022208 bytes, or 8 TiB. File systems that cannot make such a file
    // report an error, and the test is skipped.
    fs::resize_file(data() / "test.5", 8ull << 40, ec);
    if (ec)
        GTEST_SKIP() << "no sparse files here: " << ec.message();

    std::string errmsg;
    EXPECT_FALSE(repair("test", errmsg, false, false));
    // Only the start of the message is compared, because the free space at its end differs between
    // machines. The size comes from dbSize(), which counts the sparse file too.
    EXPECT_EQ(errmsg.rfind("Cannot repair database test having size: " + std::to_string(dbSize("test")) +
                               " (bytes) because free disk space is: ",
                           0),
              0u)
        << errmsg;
    EXPECT_FALSE(inDBRepair);
    // The space check comes before the reserved directory is created, so there is nothing to clean
    // up.
    EXPECT_FALSE(fs::exists(data() / "_tmp_repairDatabase_0"));
    // Removed before contents() opens the database, which knows nothing of this file.
    fs::remove(data() / "test.5");
    EXPECT_EQ(contents("test").first, evenIds());
}

TEST_F(DatabaseOperationsTest, ARepairDuringARepairIsRefused) {
    fill("test");
    // Stands for a repair already running; the check in the flag's constructor then throws.
    inDBRepair = true;
    std::string errmsg;
    EXPECT_THROW(repair("test", errmsg, false, false), AssertionException);
    // The refused repair must leave the flag of the running one alone. It is reset by hand
    // afterwards, as it is global and would block later repairs.
    EXPECT_TRUE(inDBRepair);
    inDBRepair = false;
    EXPECT_EQ(contents("test").first, evenIds());
}

// A repair without backup that dies at one of its file moves: the move to
// target fails, and the process ends there. Then the files named
// "test.ns<suffix>", "test.<n><suffix>" in the directory where must be one
// complete copy of the database.
struct RepairCrash {
    // The name the failing move would have produced. "test.0.bak" means that test.ns has already
    // been set aside when the move of test.0 fails.
    const char* target;
    const char* where;  // "data" or "reserved"
    const char* suffix;
};

class RepairCrashTest : public DatabaseOperationsTest, public ::testing::WithParamInterface<RepairCrash> {
protected:
    // Copies the one set of files, without their suffix, into a directory
    // of their own, and answers it.
    std::string copyOut(const fs::path& from, const std::string& suffix) {
        const fs::path probe = data() / "probe";
        fs::create_directory(probe);
        for (const auto& entry : fs::directory_iterator(from)) {
            const std::string name = entry.path().filename().string();
            // Keeps names that start with "test." and end in the suffix. Directories such as
            // "probe" or "test" fail the first condition, which matters when from is the data
            // directory.
            if (name.rfind("test.", 0) != 0 || name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string bare = name.substr(0, name.size() - suffix.size());
            // The search starts behind "test.", so a further '.' marks a name with another ending.
            // With an empty suffix this passes "test.0" and skips "test.0.bak".
            if (bare.find('.', 5) != std::string::npos)
                continue;
            fs::copy_file(entry.path(), probe / bare);
        }
        return probe.string();
    }
};

// Before the first move the originals are whole in the data directory. If the second fails, they
// are split but the clone is whole. From the third on, the renamed originals are whole in the
// reserved directory, whatever part of the clone has already moved.
TEST_P(RepairCrashTest, LeavesOneCompleteCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RepairCrash crash = GetParam();
    fill("test");
    // The child ends without running destructors or exit handlers, so nothing tidies the files. It
    // answers 0 only for error 13294; a repair that succeeds or fails in another way answers 1 and
    // fails the test.
    EXPECT_EXIT(
        {
            repairFileMoveFail.setMode(FailPoint::alwaysOn, 0, DOC("target" << crash.target));
            std::string errmsg;
            int code = 0;
            try {
                repair("test", errmsg, false, false);
            } catch (const DBException& e) {
                code = e.getCode();
            }
            std::_Exit(code == 13294 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    const fs::path where =
        std::string(crash.where) == "data" ? data() : data() / "_tmp_repairDatabase_0";
    const std::string probe = copyOut(where, crash.suffix);
    // Opened from the copied files, so the check rests on this one set alone and not on what else
    // lies in the two directories.
    const auto [ids, indexes] = contents("test", probe);
    EXPECT_EQ(ids, evenIds());
    EXPECT_EQ(indexes, (std::set<std::string>{"_id_", "a_1"}));
    Lock::GlobalWrite lk;
    Client::Context ctx("test", probe);
    // contents() has left the copy open under the probe path, so it is closed here.
    Database::closeDatabase("test", probe);
}

// The old files move aside into the reserved directory first, then the
// clone's files move into the data directory.
INSTANTIATE_TEST_SUITE_P(EveryMove,
                         RepairCrashTest,
                         ::testing::Values(RepairCrash{"test.ns.bak", "data", ""},
                                           RepairCrash{"test.0.bak", "reserved", ""},
                                           RepairCrash{"test.ns", "reserved", ".bak"},
                                           RepairCrash{"test.0", "reserved", ".bak"}),
                         [](const ::testing::TestParamInfo<RepairCrash>& info) {
                             std::string name = std::string("before_") + info.param.target;
                             // Test names may not contain dots, so "test.ns.bak" becomes
                             // "before_test_ns_bak".
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST_F(DatabaseOperationsTest, ContextText) {
    // No context exists on this thread yet, and the one fill() uses is gone again before the
    // second check builds its own.
    EXPECT_EQ(dbContextText(), "");
    fill("test");
    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    EXPECT_EQ(dbContextText(), "test test.c ");
}

}  // namespace
}  // namespace telvo
