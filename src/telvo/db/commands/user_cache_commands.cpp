// invalidateUserCache, which empties the process's user cache, and
// authSchemaUpgrade, which brings the stored authorization data to the
// current schema version. Neither takes a dispatcher lock; the upgrade
// holds the authorization-data update lock while it runs.
#include "telvo/db/commands/user_cache_commands.h"

#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/commands/user_management_commands.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/version.h"

namespace telvo {
namespace user_cache_commands {

class CmdInvalidateUserCache final : public UserManagementCommand {
public:
    CmdInvalidateUserCache() : UserManagementCommand("invalidateUserCache", {.slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "Invalidates the in-memory cache of user information\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string&, const BSONObj&) override {
        if (!isAuthorizedOnCluster(client, ActionType::invalidateUserCache))
            return Status(ErrorCode::Unauthorized, "Not authorized to invalidate user cache");
        return Status::OK();
    }
    Status runCommand(const std::string&, const BSONObj&, BSONObjBuilder&) override {
        getGlobalAuthorizationManager()->invalidateUserCache();
        return Status::OK();
    }
} cmdInvalidateUserCache;

// The text of element "0", ".", the text of element "1" of a version
// array, each with its field name.
std::string releaseSeriesText(const BSONObj& versionNumbers) {
    return versionNumbers.getField("0").toString() + "." + versionNumbers.getField("1").toString();
}

// Whether the buildInfo reply of host names this server's release series.
Status checkReleaseSeries(const std::string& host, const BSONObj& buildInfo) {
    const BSONElement versionElement = buildInfo.getField("version");
    if (versionElement.type() != String || versionElement.valuestrsize() <= 1) {
        return Status(ErrorCode::RemoteValidationError,
                      "Missing or non-string \"version\" field in result of buildInfo command sent to " + host +
                          "; found " + versionElement.toString());
    }
    const char* const version = versionElement.valuestr();
    BSONObj remoteNumbers;
    bool sameSeries = false;
    // The version is a member's answer: a text the version parser refuses
    // is that member's fault, reported as such, not an assertion here.
    try {
        sameSeries = matchesMajorVersion(version);
        remoteNumbers = toVersionArray(version);
    } catch (const DBException&) {
        return Status(ErrorCode::RemoteValidationError,
                      "Unparsable \"version\" field in result of buildInfo command sent to " + host + "; found " +
                          versionElement.toString());
    }
    if (sameSeries)
        return Status::OK();
    return Status(ErrorCode::RemoteValidationError,
                  "To upgrade auth schema in a replica set, all members must be running the same release series of "
                  "telvod; found " +
                      releaseSeriesText(remoteNumbers) + " on host  " + host + " but expected " +
                      releaseSeriesText(versionArray));
}

// The members to ask: every other configured member with a record that is
// not known to be down; nullopt without a replica-set object.
std::optional<std::list<CommandTarget>> releaseSeriesTargets() {
    const std::optional<std::vector<ConfiguredMember>> members = replicationFace().otherConfiguredMembers();
    if (!members)
        return std::nullopt;
    std::list<CommandTarget> targets;
    for (const ConfiguredMember& member : *members) {
        if (!member.known) {
            log() << "During authSchemaUpgrade, no information about replica set member with id " << member.id
                  << "; ignoring.";
            continue;
        }
        if (member.health == 0.0) {
            log() << "During authSchemaUpgrade, replica set member " << member.host << " is down; ignoring.";
            continue;
        }
        CommandTarget target;
        target.host = member.host;
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace user_cache_commands

Status verifyMemberReleaseSeries() {
    std::list<CommandTarget> targets;
    try {
        std::optional<std::list<CommandTarget>> gathered = user_cache_commands::releaseSeriesTargets();
        if (!gathered)
            return Status::OK();
        targets = std::move(*gathered);
        replicationFace().runCommandOnTargets(BSONObjBuilder().append("buildInfo", 1).obj(), targets);
    } catch (const DBException& e) {
        return e.toStatus();
    }
    for (const CommandTarget& target : targets) {
        if (!target.ok) {
            const std::string response =
                target.result.isEmpty() ? std::string() : "; response was " + target.result.toString();
            warning() << "During authSchemaUpgrade, could not run buildInfo command on " << target.host << response
                      << "; ignoring.";
            continue;
        }
        const Status status = user_cache_commands::checkReleaseSeries(target.host, target.result);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// The identity and authorization of authSchemaUpgrade; the data server's
// subclass supplies the run.
class CmdAuthSchemaUpgrade : public UserManagementCommand {
public:
    CmdAuthSchemaUpgrade() : UserManagementCommand("authSchemaUpgrade", {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "Upgrades the auth data storage schema";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string&, const BSONObj&) override {
        if (!isAuthorizedOnCluster(client, ActionType::authSchemaUpgrade))
            return Status(ErrorCode::Unauthorized, "Not authorized to run authSchemaUpgrade command.");
        return Status::OK();
    }
};

// The upgrade on this server's own authorization data, under the update
// lock; "done" true once the data is at the current version.
class CmdAuthSchemaUpgradeD final : public CmdAuthSchemaUpgrade {
public:
    Status runCommand(const std::string&, const BSONObj& cmdObj, BSONObjBuilder& result) override {
        const Status status = upgrade(cmdObj);
        if (status.isOK())
            result.append("done", true);
        return status;
    }

private:
    static Status upgrade(const BSONObj& cmdObj) {
        int maxSteps = 0;
        bool upgradeShards = true;
        BSONObj writeConcern;
        Status status = auth::parseAuthSchemaUpgradeArguments(cmdObj, &maxSteps, &upgradeShards, &writeConcern);
        if (!status.isOK())
            return status;
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockAuthzDataForUpdate(&lock, "auth schema upgrade");
        if (!status.isOK())
            return status;
        status = verifyMemberReleaseSeries();
        if (!status.isOK())
            return status;
        return authzManager->upgradeSchema(maxSteps, writeConcern);
    }
};

namespace user_cache_commands {
CmdAuthSchemaUpgradeD cmdAuthSchemaUpgrade;
}  // namespace user_cache_commands

}  // namespace telvo
