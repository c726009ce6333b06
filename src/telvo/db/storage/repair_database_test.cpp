/*
 * Runs the database file operations on small files in the fixture's data directory and compares
 * the names left in each directory afterwards. The cases cover where the numbered walk stops,
 * which neighbouring files it must leave alone, and how refused names and failed moves are
 * reported. Several tests set fields of storageGlobalParams first, because the operations take
 * their directories and layout from there.
 */
#include "telvo/db/storage/repair_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

class DatabaseFilesTest : public unittest::StorageTest {
protected:
    fs::path data() const {
        return fs::path(storageGlobalParams.dbpath);
    }
    // Creates the directory when needed and fills each file with size bytes; an empty where means
    // the data directory.
    void makeFiles(const std::vector<std::string>& names, std::size_t size = 10, const fs::path& where = {}) {
        const fs::path dir = where.empty() ? data() : where;
        fs::create_directories(dir);
        for (const std::string& name : names)
            std::ofstream(dir / name) << std::string(size, 'x');
    }
    std::set<std::string> filesIn(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(DatabaseFilesTest, DeleteWalksNumbersUntilTheTenthGap) {
    struct Case {
        std::vector<std::string> files;
        std::set<std::string> left;
    };
    // In the first case number 2 is the only gap before d.3, so everything goes. In the second,
    // numbers 0 to 9 are ten misses and the walk ends before it reaches d.12.
    const std::vector<Case> cases = {
        {{"d.ns", "d.0", "d.1", "d.3"}, {}},
        {{"d.ns", "d.12"}, {"d.12"}},
        // Only the database's own files: not those of a database whose name
        // starts the same, nor other files beside them.
        {{"d.ns", "d.0", "dx.0", "dx.ns", "d.0.bak", "d.x"}, {"dx.0", "dx.ns", "d.0.bak", "d.x"}},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left on purpose; makeFiles creates the directory again.
        fs::remove_all(data());
        makeFiles(c.files);
        _deleteDataFiles("d");
        EXPECT_EQ(filesIn(data()), c.left) << c.files.size();
    }
}

TEST_F(DatabaseFilesTest, ACrossedGapIsLogged) {
    makeFiles({"d.ns", "d.0", "d.1", "d.3"});
    // Level 1 lets through the lines about a crossed gap, but not the level 2 line for the ".ns"
    // file.
    unittest::LogLevel debug(1);
    unittest::LogCapture capture;
    _deleteDataFiles("d");
    // The missing d.2 takes the allowance from 10 to 9 before d.3 is found.
    EXPECT_EQ(capture.count("  _applyOpToDataFiles() warning: extra == 9"), 1);
    EXPECT_EQ(capture.count("remove file " + (data() / "d.3").string()), 1);
}

TEST_F(DatabaseFilesTest, DeleteWithDirectoryPerDatabaseRemovesOnlyThatDirectory) {
    storageGlobalParams.directoryperdb = true;
    // "other" is not a name the walk would visit; it goes because the whole directory is removed.
    makeFiles({"d.ns", "d.0", "other"}, 10, data() / "d");
    makeFiles({"dx.ns"}, 10, data() / "dx");
    _deleteDataFiles("d");
    EXPECT_EQ(filesIn(data()), std::set<std::string>{"dx"});
}

TEST_F(DatabaseFilesTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
    storageGlobalParams.directoryperdb = true;
    makeFiles({"keep.ns"}, 10, data() / "keep");
    // The length 3 keeps the NUL inside the name; without it the string would be just "a", a valid
    // name.
    for (const std::string& name : std::vector<std::string>{"", "..", ".", "../keep", "keep/..", std::string("a\0b", 3), "a\\b"}) {
        const auto thrown = unittest::thrownException([&] { _deleteDataFiles(name); });
        ASSERT_TRUE(thrown) << name;
        EXPECT_EQ(thrown->code, 17501);
        SizeCheck size;
        // The walk has to refuse the name itself, even for an operation that only measures.
        EXPECT_THROW(_applyOpToDataFiles(name, size, false, storageGlobalParams.dbpath), DBException);
    }
    EXPECT_TRUE(fs::exists(data() / "keep" / "keep.ns"));
}

TEST_F(DatabaseFilesTest, SizeOfADatabase) {
    EXPECT_EQ(dbSize("d"), 0);
    makeFiles({"d.ns"}, 100);
    makeFiles({"d.0", "d.2"}, 1000);
    makeFiles({"dd.0"}, 5000);
    // 100 for d.ns and 1000 each for d.0 and d.2, across the gap at 1; the 5000 bytes of dd.0
    // belong to another database.
    EXPECT_EQ(dbSize("d"), 2100);
}

TEST_F(DatabaseFilesTest, BackupAndReplaceMoveTheFiles) {
    const fs::path reserved = data() / "reserved";
    fs::create_directory(reserved);
    makeFiles({"d.ns", "d.0"});
    _renameForBackup("d", reserved.string());
    EXPECT_EQ(filesIn(reserved), (std::set<std::string>{"d.ns.bak", "d.0.bak"}));

    // The recovered files are put beside the backups, so the replacing move has to tell the two
    // apart by name.
    makeFiles({"d.ns", "d.0", "d.1"}, 10, reserved);
    _replaceWithRecovered("d", reserved.string());
    EXPECT_EQ(filesIn(data()), (std::set<std::string>{"d.ns", "d.0", "d.1", "reserved"}));
    EXPECT_EQ(filesIn(reserved), (std::set<std::string>{"d.ns.bak", "d.0.bak"}));

    // A missing source is answered with false, not with an exception; the walk relies on this to
    // count gaps.
    Replacer missing(reserved.string());
    EXPECT_FALSE(missing.apply((data() / "nothing").string()));
}

TEST_F(DatabaseFilesTest, AMoveOntoAnExistingFileFailsWithCode13294) {
    const fs::path reserved = data() / "reserved";
    fs::create_directories(reserved / "d.ns.bak");
    // A directory with content at the target's name makes the rename fail and the copy after it as
    // well, so the error reaches the caller.
    fs::create_directories(reserved / "d.ns.bak" / "inside");
    makeFiles({"d.ns"});
    const auto thrown = unittest::thrownException([&] { _renameForBackup("d", reserved.string()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13294);
    // rfind with position 0 matches only at the start, so this checks the prefix of the message.
    EXPECT_EQ(thrown->message.rfind("caught exception: ", 0), 0u);
    // The source is removed only after a successful copy, so the failed move must leave it.
    EXPECT_TRUE(fs::exists(data() / "d.ns"));
}

TEST_F(DatabaseFilesTest, ReservedPathsAreFreshDirectories) {
    // Needed because repairPath does not follow later changes of dbpath.
    storageGlobalParams.repairPath = storageGlobalParams.dbpath;
    EXPECT_EQ(uniqueReservedPath("_tmp"), (data() / "_tmp_repairDatabase_0").string());
    fs::create_directory(data() / "_tmp_repairDatabase_0");
    // A plain file takes up a number just as a directory does, so the next free one is 2.
    makeFiles({"_tmp_repairDatabase_1"});
    EXPECT_EQ(uniqueReservedPath("_tmp"), (data() / "_tmp_repairDatabase_2").string());
    // Numbers are counted separately for each prefix.
    EXPECT_EQ(uniqueReservedPath("backup"), (data() / "backup_repairDatabase_0").string());
}

}  // namespace
}  // namespace telvo
