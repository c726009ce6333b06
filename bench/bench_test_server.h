// A telvo_test_server child for the benchmarks that speak to servers over
// loopback: started over a data directory of its own (made afresh; by name,
// under the benchmarks' directory), with the given flags after its port and
// data path, listening on a port the system picks, read from the
// "listening on port " line of its output; port() is 0 when it did not
// start within its wait. Destroying it kills and reaps the child and
// removes its directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_directory.h"
#include "telvo/platform/child_process.h"

namespace telvo {

class BenchTestServer {
public:
    explicit BenchTestServer(const std::string& name) : BenchTestServer(benchDirectory() / name, {}) {}
    BenchTestServer(const std::filesystem::path& dir, const std::vector<std::string>& flags,
                    std::chrono::seconds wait = std::chrono::seconds(60))
        : _dir(makeFresh(dir)), _log(_dir / "server.log"), _child(TELVO_TEST_SERVER_PATH, arguments(_dir, flags), _log.string()) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        const std::string mark = "listening on port ";
        while (_child.started() && !_child.hasEnded() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(_log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string output = text.str();
            const std::size_t at = output.find(mark);
            if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                _port = std::stoi(output.substr(at + mark.size()));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    BenchTestServer(const BenchTestServer&) = delete;
    BenchTestServer& operator=(const BenchTestServer&) = delete;
    ~BenchTestServer() {
        _child.kill();
        _child.wait();
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }

    int port() const {
        return _port;
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }

private:
    static std::filesystem::path makeFresh(const std::filesystem::path& dir) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "data");
        return dir;
    }
    static std::vector<std::string> arguments(const std::filesystem::path& dir, const std::vector<std::string>& flags) {
        std::vector<std::string> all = {"telvo_test_server", "--port", "0", "--dbpath", (dir / "data").string(),
                                        "--noscripting"};
        all.insert(all.end(), flags.begin(), flags.end());
        return all;
    }

    const std::filesystem::path _dir;
    const std::filesystem::path _log;
    platform::BackgroundChild _child;
    int _port = 0;
};

}  // namespace telvo
