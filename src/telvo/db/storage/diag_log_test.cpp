#include "telvo/db/storage/diag_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo {
namespace {

class DiagLogTest : public unittest::StorageTest {
protected:
    static std::string contents(const std::string& path) {
        return unittest::fileBytes(path);
    }
    static void write(DiagLog& diagLog, const std::string& message) {
        diagLog.writeop(message.data(), static_cast<int>(message.size()));
    }
    static void read(DiagLog& diagLog, const std::string& message) {
        diagLog.readop(message.data(), static_cast<int>(message.size()));
    }
};

TEST_F(DiagLogTest, TheFileIsTheOwnersAloneAndTurningItOnWarns) {
    unittest::LogCapture logs;
    DiagLog diagLog;
    EXPECT_EQ(diagLog.setLevel(1), 0);
    const std::string name = diagLog.fileName();
    EXPECT_EQ(std::filesystem::path(name).parent_path(), std::filesystem::path(storageGlobalParams.dbpath));
    EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("diaglog.", 0), 0u);
    EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(logs.count("diagLogging using file " + name), 1);
    EXPECT_EQ(logs.count("diagLogging records raw requests, credentials included, in " + name), 1);

    // A second level keeps the file and does not warn again.
    EXPECT_EQ(diagLog.setLevel(1), 1);
    EXPECT_EQ(logs.count("diagLogging level=1"), 2);
    EXPECT_EQ(logs.count("diagLogging using file "), 1);
    EXPECT_EQ(logs.count("credentials included"), 1);
}

TEST_F(DiagLogTest, TheLevelChoosesWhichRequestsAreRecorded) {
    struct Case {
        int level;
        const char* recorded;
    };
    const Case cases[] = {{1, "W1W2"}, {2, "R1R2"}, {3, "W1R1W2R2"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        DiagLog diagLog;
        diagLog.setLevel(c.level);
        write(diagLog, "W1");
        read(diagLog, "R1");
        write(diagLog, "W2");
        read(diagLog, "R2");
        diagLog.flush();
        EXPECT_EQ(contents(diagLog.fileName()), c.recorded);
        std::filesystem::remove(diagLog.fileName());
    }
}

TEST_F(DiagLogTest, SampledReadsRecordEverySixteenthAndNoWrites) {
    DiagLog diagLog;
    diagLog.setLevel(6);
    for (int i = 1; i <= 32; ++i) {
        read(diagLog, std::to_string(i) + ",");
        write(diagLog, "W");
    }
    EXPECT_EQ(contents(diagLog.fileName()), "16,31,");
}

TEST_F(DiagLogTest, LevelZeroRecordsNothingMoreAndKeepsTheFile) {
    DiagLog diagLog;
    diagLog.setLevel(1);
    write(diagLog, "kept");
    const std::string name = diagLog.fileName();
    unittest::LogCapture logs;
    EXPECT_EQ(diagLog.setLevel(0), 1);
    write(diagLog, "lost");
    diagLog.flush();
    EXPECT_EQ(logs.count("flushing diag log"), 0);
    EXPECT_EQ(diagLog.fileName(), name);
    EXPECT_EQ(contents(name), "kept");
}

TEST_F(DiagLogTest, AMissingDataDirectoryThrowsTheOpenFailureAndKeepsTheLevel) {
    storageGlobalParams.dbpath = (std::filesystem::path(storageGlobalParams.dbpath) / "missing").string();
    unittest::LogCapture logs;
    DiagLog diagLog;
    try {
        diagLog.setLevel(1);
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, 1717);
    }
    EXPECT_EQ(logs.count("diagLogging couldn't open " + storageGlobalParams.dbpath + "/diaglog."), 1);
    EXPECT_EQ(diagLog.level(), 0);
    EXPECT_EQ(diagLog.fileName(), "");
}

}  // namespace
}  // namespace telvo
