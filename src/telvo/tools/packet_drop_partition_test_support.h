// PacketDropPartition: partitions between test servers on loopback that
// drop packets, so that connections across a cut hang as they do when a
// host or a link fails, instead of being refused or closed. Each member runs
// under a user id of its own (launcher(i) starts it so, through setpriv);
// an nftables table of the partition's own, with one output chain, holds
// the rules. A cut from one member to another drops every packet the first
// one's processes send to the other's port, so that the first one's
// connections to it hang while those the other makes carry on; isolating a
// member cuts it from every other member both ways. The test's own
// connections (made as root) always pass. heal removes every cut at once.
//
// A partition that cannot be made (not root, no nft or setpriv, no
// nftables in the kernel) says why in unavailableReason, and the test skips
// with that text. The table goes with the object, also when the test failed
// half way; each object's table and user ids are named after the process id,
// so that tests in parallel processes do not meet.
//
// For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "telvo/platform/child_process.h"
#include "telvo/platform/process_id.h"

namespace telvo::unittest {

class PacketDropPartition {
public:
    PacketDropPartition()
        : _table("telvo_partition_" + std::to_string(platform::currentProcessId())),
          _firstUid(kFirstUid +
                    static_cast<std::uint32_t>(platform::currentProcessId() % kProcessSlots) * kUidsPerProcess) {
        if (!std::filesystem::exists(kSetprivPath)) {
            _unavailable = std::string(kSetprivPath) + " is missing: members cannot run as users of their own";
            return;
        }
        if (!std::filesystem::exists(kNftPath)) {
            _unavailable = std::string(kNftPath) + " is missing: install the nftables package";
            return;
        }
        // A table left by an earlier process of the same id goes first.
        nft({"delete", "table", "inet", _table}, false);
        if (const std::string failure = nft({"add", "table", "inet", _table}); !failure.empty()) {
            _unavailable = "cannot make an nftables table (the test needs root): " + failure;
            return;
        }
        _made = true;
        const std::string chain =
            "add chain inet " + _table + " output { type filter hook output priority 0 ; policy accept ; }";
        if (const std::string failure = nft({chain}); !failure.empty())
            _unavailable = "cannot make an nftables output chain: " + failure;
    }
    ~PacketDropPartition() {
        if (_made) {
            EXPECT_EQ("", nft({"delete", "table", "inet", _table})) << "the partition's table stays";
        }
    }
    PacketDropPartition(const PacketDropPartition&) = delete;
    PacketDropPartition& operator=(const PacketDropPartition&) = delete;

    // Empty when the partition can be used.
    const std::string& unavailableReason() const {
        return _unavailable;
    }

    // The user id member i runs under, and the launcher that starts it so.
    std::uint32_t uidOf(std::size_t i) const {
        return _firstUid + static_cast<std::uint32_t>(i);
    }
    // The member keeps the right to read and write files whatever their
    // modes, so that it reaches its program and data directory under a build
    // folder only root may enter; the rules match the socket's user id,
    // which that right does not change.
    std::vector<std::string> launcher(std::size_t i) const {
        const std::string id = std::to_string(uidOf(i));
        return {kSetprivPath,
                "--reuid=" + id,
                "--regid=" + id,
                "--clear-groups",
                "--inh-caps=+dac_override,+dac_read_search",
                "--ambient-caps=+dac_override,+dac_read_search"};
    }

    // Drops every packet that member from's processes send to member to's
    // port (ports[i] is member i's): from's connections to to hang, while
    // to's connections to from still carry both ways. Whether the rule was
    // added.
    ::testing::AssertionResult cut(std::size_t from, std::size_t to, const std::vector<int>& ports) {
        const std::string rule = "add rule inet " + _table + " output meta skuid " + std::to_string(uidOf(from)) +
            " tcp dport " + std::to_string(ports.at(to)) + " drop";
        if (const std::string failure = nft({rule}); !failure.empty())
            return ::testing::AssertionFailure() << rule << ": " << failure;
        return ::testing::AssertionSuccess();
    }
    // Cuts member i off from every other member, both ways.
    ::testing::AssertionResult isolate(std::size_t i, const std::vector<int>& ports) {
        for (std::size_t j = 0; j < ports.size(); ++j) {
            if (j == i)
                continue;
            for (const auto& [from, to] : {std::pair(i, j), std::pair(j, i)}) {
                if (::testing::AssertionResult added = cut(from, to, ports); !added)
                    return added;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Removes every cut.
    ::testing::AssertionResult heal() {
        if (const std::string failure = nft({"flush", "chain", "inet", _table, "output"}); !failure.empty())
            return ::testing::AssertionFailure() << failure;
        return ::testing::AssertionSuccess();
    }

private:
    static constexpr const char* kNftPath = "/usr/sbin/nft";
    static constexpr const char* kSetprivPath = "/usr/bin/setpriv";
    // User ids far above those of real accounts.
    static constexpr std::uint32_t kFirstUid = 3000000000U;
    static constexpr std::uint32_t kProcessSlots = 1U << 22;
    static constexpr std::uint32_t kUidsPerProcess = 16;

    // Runs nft with the arguments; empty on success, else what it said.
    static std::string nft(const std::vector<std::string>& arguments, bool reportFailure = true) {
        std::vector<std::string> argv = {"nft"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        platform::ChildProcessResult result;
        const int startError = platform::runChildProcess(kNftPath, argv, &result);
        if (!reportFailure)
            return "";
        if (startError != 0)
            return "cannot start " + std::string(kNftPath) + " (error " + std::to_string(startError) + ")";
        if (result.exitCode != 0)
            return "exit code " + std::to_string(result.exitCode) + ": " + result.standardError;
        return "";
    }

    const std::string _table;
    const std::uint32_t _firstUid;
    std::string _unavailable;
    bool _made = false;
};

}  // namespace telvo::unittest
