/*
 * Runs relativeDataPath over a table of data paths, then checks its warning; the global dbpath is
 * changed for each case and put back at the end.
 */
#include "telvo/db/dur_journal.h"

#include <gtest/gtest.h>

#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

TEST(RelativeDataPath, ThePartAfterTheDataPath) {
    const std::string saved = storageGlobalParams.dbpath;
    struct Case {
        const char* dbpath;
        const char* full;
        const char* relative;
    };
    // In the first case the data path includes the separator; in the next two a single '/' or '\'
    // is removed after it.
    const Case cases[] = {
        {"/data/db/", "/data/db/test", "test"},
        {"/data/db", "/data/db/test/test", "test/test"},
        {"/data/db", "/data/db\\test", "test"},
        {"/data/db", "/elsewhere/test", "/elsewhere/test"},
    };
    for (const Case& c : cases) {
        storageGlobalParams.dbpath = c.dbpath;
        EXPECT_EQ(dur::relativeDataPath(c.full), c.relative) << c.full;
    }
    // Capturing starts after the table, whose last case logs this same warning, so the count of 1
    // belongs to the call below.
    unittest::LogCapture logs;
    storageGlobalParams.dbpath = "/data/db";
    dur::relativeDataPath("/elsewhere/test");
    EXPECT_EQ(logs.count("warning file is not under db path? /elsewhere/test /data/db"), 1);
    storageGlobalParams.dbpath = saved;
}

}  // namespace
}  // namespace telvo
