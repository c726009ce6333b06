// TestServer: a telvo_test_server child on a port the system picks, over a
// data directory of its own or one the test gives (made beforehand, or left
// by an earlier server), for the end-to-end tests, started directly or
// through a launcher (a program that runs the server, such as one that
// switches to another user first); stop asks it to end with
// SIGTERM, kill ends it with SIGKILL as a crash would, wait lets it end on
// its own (a shutdown command). With authorization on, the data directory
// is made beforehand with the library, holding the stored user kServerUser
// (of database "test", password kServerPassword, allowed to read and write
// "test") and the collection test.c. A server that ends before it listens
// leaves port() 0 and its reason in log(). For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/platform/child_process.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo::unittest {

inline std::string testServerFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline const char* const kServerUser = "u";
// The exit code of a server ended by SIGKILL.
inline constexpr int kKilledServerExitCode = 128 + SIGKILL;
// How long a starting server may take to name its port.
inline constexpr std::chrono::milliseconds kPortLineWait = std::chrono::seconds(90);
inline const char* const kServerPassword = "p";
// How many of its last log lines a server of a failed test shows.
inline constexpr int kLogLinesShownOnFailure = 60;

class TestServer {
public:
    explicit TestServer(bool auth = false)
        : _dbpath((_dir.path() / "data").string()),
          _prepared(!auth || storeServerUser(_dbpath)),
          _server(TELVO_TEST_SERVER_PATH, serverArguments(auth ? std::vector<std::string>{"--auth"}
                                                               : std::vector<std::string>{}),
                  output()) {
        waitForPort();
    }

    // A server over dbpath, with more arguments after the usual ones, on
    // port (0: one the system picks). A launcher (its program's path, then
    // its own arguments) is run instead, with the server's path and
    // arguments after its own; it must end by running the server in its own
    // process (exec), so that signals reach the server.
    TestServer(const std::filesystem::path& dbpath, const std::vector<std::string>& moreArguments, int port = 0,
               const std::vector<std::string>& launcher = {})
        : _dbpath(dbpath.string()),
          _prepared(true),
          _server(launcher.empty() ? std::string(TELVO_TEST_SERVER_PATH) : launcher.front(),
                  launched(launcher, serverArguments(moreArguments, port)), output()) {
        waitForPort();
    }

    // A test that failed shows the end of the log of each server it had,
    // so that a server's own end (an assertion, a crash) can be told from
    // the client's.
    ~TestServer() {
        if (!::testing::Test::HasFailure())
            return;
        const std::string text = log();
        std::size_t start = text.size();
        for (int newlines = 0; start > 0; --start) {
            if (text[start - 1] == '\n' && ++newlines > kLogLinesShownOnFailure)
                break;
        }
        std::cerr << "--- the end of the log of the server over " << _dbpath << " (port " << _port
                  << (_server.hasEnded() ? ", ended" : ", running") << ") ---\n"
                  << text.substr(start) << "--- end of the server's log ---" << std::endl;
    }

    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }
    int port() const {
        return _port;
    }
    // A server that has not ended within the bounded wait fails the test
    // and is killed.
    int stop() {
        _server.terminate();
        EXPECT_TRUE(waitUntil([&] { return _server.hasEnded(); })) << "no end on SIGTERM\n" << log();
        _server.kill();
        return _server.wait();
    }
    int kill() {
        _server.kill();
        return _server.wait();
    }
    int wait() {
        return _server.wait();
    }
    // Whether the server stopped (or runs again); false when it has ended.
    bool suspend() {
        return _server.suspend();
    }
    bool resume() {
        return _server.resume();
    }
    bool suspended() const {
        return _server.suspended();
    }
    bool hasEnded() {
        return _server.hasEnded();
    }
    const std::string& dbpath() const {
        return _dbpath;
    }
    std::string log() const {
        return testServerFileText(output());
    }

private:
    static bool storeServerUser(const std::string& dbpath) {
        const platform::ChildProcessResult made = runProgram(
            TELVO_MAKE_DATADIR_PATH,
            {"--user", "test", kServerUser, passwordDigest(kServerUser, kServerPassword), dbpath, "test.c"});
        EXPECT_EQ(0, made.exitCode) << made.standardError;
        return made.exitCode == 0;
    }
    // The arguments of launcher's program: its own, then the server's path
    // and arguments; the server's alone without a launcher.
    static std::vector<std::string> launched(const std::vector<std::string>& launcher,
                                             std::vector<std::string> arguments) {
        if (launcher.empty())
            return arguments;
        std::vector<std::string> all = launcher;
        all.front() = std::filesystem::path(launcher.front()).filename().string();
        arguments.front() = TELVO_TEST_SERVER_PATH;
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    std::vector<std::string> serverArguments(const std::vector<std::string>& moreArguments, int port = 0) const {
        std::vector<std::string> args = {"telvo_test_server", "--port", std::to_string(port), "--dbpath", _dbpath};
        args.insert(args.end(), moreArguments.begin(), moreArguments.end());
        return args;
    }
    // Waits for the line that names the port, or for the server's end. A
    // server writes it once its journal is replayed and open, which on a
    // loaded machine may take longer than the usual bounded wait.
    void waitForPort() {
        EXPECT_TRUE(_prepared);
        EXPECT_TRUE(_server.started());
        const auto portLineWritten = [&] {
            return testServerFileText(output()).find('\n', portStart()) != std::string::npos;
        };
        EXPECT_TRUE(waitUntilPaced([&] { return portLineWritten() || _server.hasEnded(); }, kPortLineWait))
            << testServerFileText(output());
        const std::string text = testServerFileText(output());
        const std::size_t start = portStart();
        if (start != std::string::npos && portLineWritten())
            _port = std::stoi(text.substr(start, text.find('\n', start) - start));
    }
    std::string output() const {
        return (_dir.path() / "server.log").string();
    }
    std::size_t portStart() const {
        const std::string text = testServerFileText(output());
        const std::size_t at = text.find("listening on port ");
        return at == std::string::npos ? at : at + std::string("listening on port ").size();
    }

    TempDir _dir{"testserver"};
    const std::string _dbpath;
    const bool _prepared;
    platform::BackgroundChild _server;
    int _port = 0;
};

// A connection to the server's port; a failed connect fails the test.
inline void connectTo(const TestServer& server, DBClientConnection* connection) {
    std::string errmsg;
    ASSERT_TRUE(connection->connect(HostAndPort("127.0.0.1", server.port()), errmsg)) << errmsg << server.log();
}

}  // namespace telvo::unittest
