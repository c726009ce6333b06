// TestServer: a telvo_test_server child on a port the system picks, over a
// data directory of its own, for the end-to-end tests; stop asks it to end
// with SIGTERM, wait lets it end on its own (a shutdown command). With
// authorization on, the data directory is made beforehand with the library,
// holding the stored user kServerUser (of database "test", password
// kServerPassword, allowed to read and write "test") and the collection
// test.c. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/client/auth_helpers.h"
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
inline const char* const kServerPassword = "p";

class TestServer {
public:
    explicit TestServer(bool auth = false)
        : _prepared(!auth || storeServerUser(_dir)), _server(TELVO_TEST_SERVER_PATH, serverArguments(auth), output()) {
        EXPECT_TRUE(_prepared);
        EXPECT_TRUE(_server.started());
        EXPECT_TRUE(waitUntil([&] { return testServerFileText(output()).find('\n', portStart()) != std::string::npos; }))
            << testServerFileText(output());
        const std::string text = testServerFileText(output());
        const std::size_t start = portStart();
        if (start != std::string::npos)
            _port = std::stoi(text.substr(start, text.find('\n', start) - start));
    }

    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }
    int port() const {
        return _port;
    }
    int stop() {
        _server.terminate();
        return _server.wait();
    }
    int wait() {
        return _server.wait();
    }
    std::string log() const {
        return testServerFileText(output());
    }

private:
    static bool storeServerUser(const TempDir& dir) {
        const platform::ChildProcessResult made =
            runProgram(TELVO_MAKE_DATADIR_PATH, {"--user", "test", kServerUser, passwordDigest(kServerUser, kServerPassword),
                                                 (dir.path() / "data").string(), "test.c"});
        EXPECT_EQ(0, made.exitCode) << made.standardError;
        return made.exitCode == 0;
    }
    std::vector<std::string> serverArguments(bool auth) const {
        std::vector<std::string> args = {"telvo_test_server", "--port", "0", "--dbpath", (_dir.path() / "data").string()};
        if (auth)
            args.push_back("--auth");
        return args;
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
    const bool _prepared;
    platform::BackgroundChild _server;
    int _port = 0;
};

}  // namespace telvo::unittest
