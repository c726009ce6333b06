// Running the built programs of this folder as child processes, for the
// tools' end-to-end tests: telvoadmin itself and telvo_make_datadir, which
// makes data directories with the project's own library. The paths of both
// come from the build (TELVOADMIN_PATH, TELVO_MAKE_DATADIR_PATH). For tests
// only; safe from several threads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/platform/child_process.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo::unittest {

// Runs program with the arguments to its end; a failed start fails the test.
inline platform::ChildProcessResult runProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ChildProcessResult result;
    EXPECT_EQ(0, platform::runChildProcess(program, argv, &result));
    return result;
}

inline platform::ChildProcessResult runTool(const std::vector<std::string>& args) {
    return runProgram(TELVOADMIN_PATH, args);
}

// Makes the data directory with the library: one argument per namespace,
// ":noid" after it for a collection without an _id index.
inline void makeDataDirectory(const TempDir& dir, const std::vector<std::string>& specs,
                              bool directoryPerDb = false) {
    std::vector<std::string> args;
    if (directoryPerDb)
        args.push_back("--directoryperdb");
    args.push_back(dir.path().string());
    args.insert(args.end(), specs.begin(), specs.end());
    const platform::ChildProcessResult made = runProgram(TELVO_MAKE_DATADIR_PATH, args);
    ASSERT_EQ(0, made.exitCode) << made.standardOutput << made.standardError;
}

}  // namespace telvo::unittest
