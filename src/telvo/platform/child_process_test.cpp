#include "telvo/platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo::platform {
namespace {

// The process's state letter from /proc ('T' stopped, 'Z' ended but not
// reaped); none when no such process exists.
char processState(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return '\0';
    const std::string::size_type end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? '\0' : line[end + 2];
}

// The first number the file holds; 0 while it holds none.
long firstNumberIn(const std::string& path) {
    std::ifstream in(path);
    long number = 0;
    return in >> number ? number : 0;
}

// A parent that suspends its child and then ends at once, as a test process
// killed by a signal does, leaves nothing that would resume or reap it: the
// child must not stay stopped for good.
TEST(BackgroundChildTest, ASuspendedChildEndsWhenItsParentEndsWithoutReapingIt) {
    unittest::TempDir dir("background_child_orphan");
    const std::string output = (dir.path() / "child.out").string();
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        auto* child = new BackgroundChild("/bin/sh", {"sh", "-c", "echo $$; exec sleep 300"}, output);
        const bool running = child->started() && unittest::waitUntilPaced([&] { return firstNumberIn(output) > 0; });
        ::_exit(running && child->suspend() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(parent, ::waitpid(parent, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent could not start and suspend its child";
    const long orphan = firstNumberIn(output);
    ASSERT_GT(orphan, 0);
    const bool ended = unittest::waitUntilPaced([&] {
        const char state = processState(orphan);
        return state == '\0' || state == 'Z';
    });
    const char state = processState(orphan);
    if (!ended)
        ::kill(static_cast<pid_t>(orphan), SIGKILL);
    EXPECT_TRUE(ended) << "the orphaned child is still in state " << state;
}

}  // namespace
}  // namespace telvo::platform
