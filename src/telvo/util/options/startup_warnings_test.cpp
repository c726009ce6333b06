#include "telvo/util/options/startup_warnings.h"

#include <gtest/gtest.h>

#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

// The messages that one call added to the "startupWarnings" ring: each line
// with its date (everything up to the first blank) cut off.
std::vector<std::string> warningsFor(const StartupConditions& conditions) {
    RamLog* ramlog = RamLog::get("startupWarnings");
    std::size_t before = 0;
    {
        RamLog::LineIterator it(ramlog);
        while (it.more()) {
            it.next();
            ++before;
        }
    }
    logStartupWarnings(conditions);
    std::vector<std::string> messages;
    RamLog::LineIterator it(ramlog);
    for (std::size_t i = 0; it.more(); ++i) {
        std::string line = it.next();
        if (i >= before)
            messages.push_back(line.substr(line.find(' ') + 1));
    }
    return messages;
}

TEST(StartupWarningsTest, NothingWhenNothingApplies) {
    EXPECT_TRUE(warningsFor({"2.4.1", true, false}).empty());
}

TEST(StartupWarningsTest, Blocks) {
    EXPECT_EQ((std::vector<std::string>{
                  "",
                  "** WARNING: You are running on a NUMA machine.",
                  "**          We suggest disabling NUMA in the machine BIOS ",
                  "**          by enabling interleaving to avoid performance problems. ",
                  "**          See your BIOS documentation for more information.",
                  "",
              }),
              warningsFor({"2.4.1", true, true}));

    std::vector<std::string> all = warningsFor({"2.5.5", false, true});
    ASSERT_EQ(13u, all.size());
    EXPECT_EQ("** NOTE: This is a development version (2.5.5) of TelvoDB.", all[1]);
    EXPECT_EQ("**       Not recommended for production.", all[2]);
    EXPECT_EQ("** NOTE: your operating system version does not support the method that TelvoDB",
              all[4]);
    EXPECT_EQ("**       This may result in slower performance for certain use cases", all[6]);
    EXPECT_EQ("", all[3]);
    EXPECT_EQ("", all[12]);
}

}  // namespace
}  // namespace telvo
