// TempDir: a fresh, empty directory for one test, removed with everything
// in it when the object is destroyed. For tests only; one thread.
//
// The path is made from the running test's name, the label and how many
// directories the test made before, under the working directory (ctest
// runs each binary in its own build directory). A death test's child,
// which runs the test body again, therefore finds the very directory its
// parent made and will inspect.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace telvo::unittest {

class TempDir {
public:
    explicit TempDir(const std::string& label) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string testName =
            test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("none");
        static std::string lastTestName;
        static unsigned sequence = 0;
        if (testName != lastTestName) {
            lastTestName = testName;
            sequence = 0;
        }
        _path = std::filesystem::current_path() / "telvo_test_tmp" /
            (testName + "." + label + "." + std::to_string(sequence++));
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const {
        return _path;
    }
    // The path of a file in the directory.
    std::string file(const std::string& name) const {
        return (_path / name).string();
    }

private:
    std::filesystem::path _path;
};

}  // namespace telvo::unittest
