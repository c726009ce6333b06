#include "telvo/util/rotate_logs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "telvo/logger/log_file_manager.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// The process's log-file manager keeps every file it ever opened, so the
// rotation runs in a child of its own; a mismatch is written to standard
// error and ends it with code 1.
void check(bool condition, const std::string& what) {
    if (!condition) {
        std::cerr << "failed: " << what << std::endl;
        std::exit(1);
    }
}

void rotateOneFile(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "server.log";
    auto writer = logger::globalLogFileManager()->openFile(path.string(), false);
    check(writer.isOK(), "open");
    {
        logger::LogFileWriter::Access access(writer.getValue());
        *access.getStream() << "before rotation" << std::endl;
    }
    check(rotateLogs(), "rotateLogs");

    int rotated = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "server.log")
            continue;
        ++rotated;
        // "server.log." and a time such as 2014-03-05T10-20-30.
        check(name.rfind("server.log.", 0) == 0 && name.find(':') == std::string::npos, name);
        std::ifstream old(entry.path());
        std::stringstream text;
        text << old.rdbuf();
        check(text.str() == "before rotation\n", "old contents: " + text.str());
    }
    check(rotated == 1, "one rotated file");
    check(std::filesystem::file_size(path) == 0, "a fresh file");
    std::exit(0);
}

// The child exits as the program does; the threadsafe style starts it
// afresh, without the threads that other tests left running, whose memory
// the leak check would report in a forked child.
TEST(RotateLogsTest, MovesTheFileAsideUnderATimeSuffixAndStartsAfresh) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unittest::TempDir dir("rotate_logs_test");
    EXPECT_EXIT(rotateOneFile(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
