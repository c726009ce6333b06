/*
 * Runs the manager and its writers against real files in a temporary directory, checking file
 * contents as well as exact status texts. The fixture writes through Access and reads back through
 * a separate stream, so a match shows that the bytes reached the file. The cases cover opening,
 * rotation onto a taken name, and a writer with nothing open.
 */
#include "telvo/logger/log_file_manager.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "telvo/foundation/time_support.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo::logger {
namespace {

namespace fs = std::filesystem;

class LogFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = _temp.path();
    }

    std::string path(const std::string& name) const {
        return (_dir / name).string();
    }

    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The Access, and with it the writer's lock, ends with this call, so rotateFiles can take the
    // lock afterwards.
    static void write(LogFileWriter* writer, const std::string& text) {
        LogFileWriter::Access access(writer);
        *access.getStream() << text;
        access.getStream()->flush();
    }

    unittest::TempDir _temp{"logs"};
    fs::path _dir;
};

TEST_F(LogFileManagerTest, OpenAppendsOrEmpties) {
    const std::string kept = path("kept.log");
    const std::string emptied = path("emptied.log");
    // The temporary stream is closed at the end of the statement, so the old text is in the file
    // before the manager opens it.
    std::ofstream(kept) << "old\n";
    std::ofstream(emptied) << "old\n";

    LogFileManager manager;
    StatusWith<LogFileWriter*> appended = manager.openFile(kept, true);
    ASSERT_TRUE(appended.isOK());
    write(appended.getValue(), "new\n");
    EXPECT_EQ("old\nnew\n", contents(kept));

    StatusWith<LogFileWriter*> truncated = manager.openFile(emptied, false);
    ASSERT_TRUE(truncated.isOK());
    write(truncated.getValue(), "new\n");
    EXPECT_EQ("new\n", contents(emptied));

    StatusWith<LogFileWriter*> again = manager.openFile(kept, true);
    EXPECT_EQ(ErrorCode::FileAlreadyOpen, again.getStatus().code());
    EXPECT_EQ("File \"" + kept + "\" already opened.", again.getStatus().reason());

    // Opening creates a missing file but not a missing directory.
    StatusWith<LogFileWriter*> missingDir = manager.openFile(path("no/such/dir.log"), true);
    EXPECT_EQ(ErrorCode::FileNotOpen, missingDir.getStatus().code());
    EXPECT_EQ("Failed to open \"" + path("no/such/dir.log") + "\"",
              missingDir.getStatus().reason());
}

TEST_F(LogFileManagerTest, RotationNeverReplacesARotatedLog) {
    const std::string app = path("app.log");
    LogFileManager manager;
    LogFileWriter* writer = manager.openFile(app, false).getValue();
    write(writer, "first\n");

    // Computed once and used for both rotations, so the second one is certain to meet a name that
    // is already taken.
    const std::string suffix = "." + terseCurrentTime(false);
    EXPECT_TRUE(std::regex_match(suffix, std::regex("\\.\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d")))
        << suffix;
    EXPECT_TRUE(manager.rotateFiles(suffix).empty());
    EXPECT_EQ("first\n", contents(app + suffix));
    EXPECT_EQ("", contents(app));

    write(writer, "second\n");
    auto failures = manager.rotateFiles(suffix);
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(app, failures[0].first);
    EXPECT_EQ(ErrorCode::FileRenameFailed, failures[0].second.code());
    EXPECT_EQ("Failed  to rename \"" + app + "\" to \"" + app + suffix +
                  "\": File exists (17)",
              failures[0].second.reason());

    // Nothing was lost and the writer goes on with the current file.
    write(writer, "third\n");
    EXPECT_EQ("first\n", contents(app + suffix));
    // The refused rotation left the old stream and its offset in place: "second\n" filled bytes 0
    // to 6, so "third\n" starts at 7.
    EXPECT_EQ("second\nthird\n", contents(app));
    // Taken only after the last write, since write locks the same writer through an Access of its
    // own.
    LogFileWriter::Access access(writer);
    EXPECT_TRUE(access.status().isOK());
}

TEST_F(LogFileManagerTest, WriterWithoutStream) {
    LogFileWriter writer;
    LogFileWriter::Access access(&writer);
    EXPECT_EQ(ErrorCode::FileNotOpen, access.status().code());
    EXPECT_EQ("File \"\" not open", access.status().reason());
    EXPECT_TRUE(LogFileManager().rotateFiles(".x").empty());
}

}  // namespace
}  // namespace telvo::logger
