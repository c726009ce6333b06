// The server information commands that need no lock: buildInfo, ping,
// listCommands, availableQueryOptions and forceerror. None keeps state.
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

class CmdBuildInfo final : public OpenLockFreeCommand {
public:
    CmdBuildInfo() : OpenLockFreeCommand("buildInfo", true, "buildinfo") {}
    void help(std::ostream& help) const override {
        help << "get version #, etc.\n{ buildinfo:1 }";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        appendBuildInfo(result);
        return true;
    }
} cmdBuildInfo;

class PingCommand final : public OpenLockFreeCommand {
public:
    PingCommand() : OpenLockFreeCommand("ping") {}
    void help(std::ostream& help) const override {
        help << "a way to check that the server is alive. responds immediately even if server is in a db lock.";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        return true;
    }
} pingCommand;

class ListCommandsCmd final : public OpenLockFreeCommand {
public:
    ListCommandsCmd() : OpenLockFreeCommand("listCommands") {}
    void help(std::ostream& help) const override {
        help << "get a list of all db commands";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        BSONObjBuilder commands(result.subobjStart("commands"));
        for (const auto& [commandName, c] : *commandsByName) {
            if (commandName != c->name)
                continue;
            BSONObjBuilder entry(commands.subobjStart(commandName));
            std::stringstream help;
            c->help(help);
            entry.append("help", help.str());
            entry.append("slaveOk", c->slaveOk());
            entry.append("adminOnly", c->adminOnly());
            if (c->slaveOverrideOk())
                entry.append("slaveOverrideOk", true);
            entry.done();
        }
        commands.done();
        return true;
    }
} listCommandsCmd;

// Every query-option bit this server supports: tailable, slave-ok, oplog
// replay, no cursor timeout, await data, exhaust and partial.
constexpr int kSupportedQueryOptions = 254;

class AvailableQueryOptions final : public OpenLockFreeCommand {
public:
    AvailableQueryOptions() : OpenLockFreeCommand("availableQueryOptions", false, "availablequeryoptions") {}
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        result.append("options", kSupportedQueryOptions);
        return true;
    }
} availableQueryOptions;

class CmdForceError final : public OpenLockFreeCommand {
public:
    CmdForceError() : OpenLockFreeCommand("forceerror") {}
    void help(std::ostream& help) const override {
        help << "for testing purposes only.  forces a user assertion exception";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        uassertFailed(10038, "forced error");
    }
} cmdForceError;

}  // namespace
}  // namespace telvo
