// The server information commands that need no lock: buildInfo, ping,
// features, hostInfo, listCommands, availableQueryOptions and forceerror.
// None keeps state; "features" with oidReset renews the object-id
// generator's machine value for the rest of the process.
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/commands/script_engine_features.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

class CmdBuildInfo final : public OpenLockFreeCommand {
public:
    CmdBuildInfo() : OpenLockFreeCommand("buildInfo", {.webUI = true, .oldName = "buildinfo"}) {}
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

// "oidReset" changes what every object id made afterwards carries, so it
// is no open request: with authorization on, the caller must be an
// authenticated user (not the localhost exception) who may change the
// server's settings, and no start-up mode waives that.
class FeaturesCmd final : public OpenLockFreeCommand {
public:
    FeaturesCmd() : OpenLockFreeCommand("features", {.webUI = true}) {}
    void help(std::ostream& help) const override {
        help << "return build level feature settings";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj& cmdObj, std::vector<Privilege>* out) override {
        if (cmdObj.getField("oidReset").trueValue())
            out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::setParameter));
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        const Status privileges = Command::checkAuthForCommand(client, dbname, cmdObj);
        if (!privileges.isOK() || !cmdObj.getField("oidReset").trueValue())
            return privileges;
        if (!client->getAuthorizationSession()->getAuthenticatedUserNames().more())
            return Status(ErrorCode::Unauthorized, "unauthorized");
        return Status::OK();
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result, bool) override {
        ScriptEngineFeatures& scripting = scriptEngineFeatures();
        if (scripting.hasScriptEngine()) {
            BSONObjBuilder js(result.subobjStart("js"));
            js.append("utf8", scripting.scriptEngineUtf8());
            js.done();
        }
        if (cmdObj.getField("oidReset").trueValue()) {
            result.append("oidMachineOld", static_cast<int>(OID::machineNumber()));
            OID::resetMachineAndProcessBytes();
        }
        result.append("oidMachine", static_cast<int>(OID::machineNumber()));
        return true;
    }
} featuresCmd;

// What the system tells about the host: on this platform the kernel's name
// and release and the distribution's name stand where another system shows
// its edition and service pack.
class HostInfoCmd final : public ClusterActionCommand {
public:
    HostInfoCmd() : ClusterActionCommand("hostInfo", ActionType::hostInfo, {.webUI = true}) {}
    void help(std::ostream& help) const override {
        help << "returns information about the daemon's host";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        BSONObjBuilder system(result.subobjStart("system"));
        system.appendDate("currentTime", jsTime());
        system.append("hostname", prettyHostName());
        system.append("cpuAddrSize", static_cast<int>(ProcessInfo::getAddrSize()));
        system.append("memSizeMB", static_cast<int>(ProcessInfo::getMemSizeMB()));
        system.append("numCores", static_cast<int>(ProcessInfo::getNumCores()));
        system.append("cpuArch", ProcessInfo::getArch());
        system.append("numaEnabled", ProcessInfo::hasNumaEnabled());
        system.done();
        BSONObjBuilder os(result.subobjStart("os"));
        os.append("type", ProcessInfo::getOsType());
        os.append("name", ProcessInfo::getOsName());
        os.append("version", ProcessInfo::getOsVersion());
        os.done();
        result.append("extra", ProcessInfo::getSystemExtraInfo());
        return true;
    }
} hostInfoCmd;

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
    AvailableQueryOptions() : OpenLockFreeCommand("availableQueryOptions", {.oldName = "availablequeryoptions"}) {}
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
