/*
 * Checks the process and machine queries, page touching and the process-id file against the live
 * system, so many expectations are relations or lower bounds rather than fixed figures. Buffer
 * sizes are multiples of the platform's page size, which keeps the cases valid where pages are not
 * 4096 bytes. The process-id test needs a child process, because the file is emptied only at exit.
 */
#include "telvo/util/processinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/platform/memory_map.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

std::string readProcFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ProcessInfoTest, MachineDescription) {
    // The getters verify that the description exists, so the test makes sure of it; this does
    // nothing if the initializer has already run.
    ProcessInfo::initializeSystemInfo();
    ProcessInfo::initializeSystemInfo();  // a second call changes nothing
    EXPECT_EQ("Linux", ProcessInfo::getOsType());
    EXPECT_FALSE(ProcessInfo::getOsName().empty());
    EXPECT_FALSE(ProcessInfo::getOsVersion().empty());
    EXPECT_EQ(sizeof(void*) * 8, ProcessInfo::getAddrSize());
    EXPECT_GT(ProcessInfo::getMemSizeMB(), 0u);
    EXPECT_GE(ProcessInfo::getNumCores(), 1u);
    EXPECT_EQ(platform::systemPageSize(), ProcessInfo::getPageSize());
    EXPECT_EQ(static_cast<long long>(ProcessInfo::getPageSize()),
              ProcessInfo::getSystemExtraInfo().getField("pageSize").numberLong());
    EXPECT_EQ(ProcessInfo::isNumaEnabled(), ProcessInfo::hasNumaEnabled());
}

TEST(ProcessInfoTest, MemoryFigures) {
    ProcessInfo pi;
    EXPECT_GT(pi.getVirtualMemorySize(), 0);
    EXPECT_GE(pi.getVirtualMemorySize(), pi.getResidentSize());
    BSONObjBuilder b;
    pi.getExtraInfo(b);
    const BSONObj info = b.obj();
    for (const char* field : {"page_faults", "usagePageFileMB", "totalPageFileMB", "availPageFileMB", "ramMB"})
        EXPECT_EQ(NumberInt, info.getField(field).type()) << field;
    EXPECT_GT(info.getField("ramMB").numberInt(), 0);
}

TEST(ProcessInfoTest, TouchPagesReadsOneBytePerPage) {
    const std::size_t page = platform::systemPageSize();
    std::vector<char> buffer(3 * page, 'a');
    // With 4096-byte pages the lengths 0, 1, 4096, 4097 and 12288 give 0, 4096, 4096, 8192 and
    // 12288, which covers both sides of a page boundary.
    const struct {
        std::size_t length, result;
    } cases[] = {{0, 0}, {1, page}, {page, page}, {page + 1, 2 * page}, {3 * page, 3 * page}};
    for (const auto& c : cases)
        EXPECT_EQ(c.result, touchPages(buffer.data(), c.length)) << c.length;
}

TEST(ProcessInfoTest, PageResidency) {
    const std::size_t page = platform::systemPageSize();
    // Four pages leave room for alignment: the page that holds buffer + page and the one after it
    // lie wholly inside the buffer wherever it starts, and the fill has just written to them.
    std::vector<char> buffer(4 * page, 'a');
    const char* aligned = static_cast<const char*>(ProcessInfo::alignToPageStart(buffer.data() + page));
    EXPECT_EQ(aligned, ProcessInfo::alignToPageStart(aligned));
    EXPECT_EQ(aligned, ProcessInfo::alignToPageStart(aligned + page - 1));
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(aligned) % page);

    std::vector<char> resident;
    // Starts 5 bytes into the page to show that pagesResident aligns the address itself.
    ASSERT_TRUE(ProcessInfo::pagesResident(aligned + 5, 2, &resident));
    EXPECT_EQ((std::vector<char>{1, 1}), resident);
    EXPECT_TRUE(ProcessInfo::isPageResident(aligned));
    // Nothing is mapped at null: isPageResident folds the error into false, while pagesResident
    // reports it as a failure.
    EXPECT_FALSE(ProcessInfo::isPageResident(nullptr));
    EXPECT_FALSE(ProcessInfo::pagesResident(nullptr, 1, &resident));
}

// The child exits as the program does; the threadsafe style starts it
// afresh, without the threads that other tests left running, whose memory
// the leak check would report in a forked child. The child runs the test
// again and so finds the same directory.
TEST(ProcessInfoTest, ProcessIdFileIsEmptiedAtAnOrderlyExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unittest::TempDir dir("pidfile");
    const std::string path = dir.file("telvo.pid");
    // The exit code names the step that failed: 3 for the write, 4 for the contents. std::exit
    // runs the static destructor that empties the file, and the parent then finds it present but
    // empty.
    EXPECT_EXIT(
        {
            if (!writeProcessIdFile(path))
                std::exit(3);
            if (readProcFile(path) != ProcessId::getCurrent().toString() + "\n")
                std::exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ("", readProcFile(path));

    EXPECT_FALSE(writeProcessIdFile("/nonexistent-directory/telvo.pid"));
}

}  // namespace
}  // namespace telvo
