// invalidateUserCache, which empties the process's user cache, and
// authSchemaUpgrade, which brings the stored authorization data to the
// current schema version. Neither takes a dispatcher lock; the upgrade
// holds the authorization-data update lock while it runs.
#include <ostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/commands/user_management_commands.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace user_cache_commands {

class CmdInvalidateUserCache final : public UserManagementCommand {
public:
    CmdInvalidateUserCache() : UserManagementCommand("invalidateUserCache") {}
    bool slaveOk() const override {
        return true;
    }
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

}  // namespace user_cache_commands

// The identity and authorization of authSchemaUpgrade; the data server's
// subclass supplies the run.
class CmdAuthSchemaUpgrade : public UserManagementCommand {
public:
    CmdAuthSchemaUpgrade() : UserManagementCommand("authSchemaUpgrade") {}
    bool adminOnly() const override {
        return true;
    }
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
        return authzManager->upgradeSchema(maxSteps, writeConcern);
    }
};

namespace user_cache_commands {
CmdAuthSchemaUpgradeD cmdAuthSchemaUpgrade;
}  // namespace user_cache_commands

}  // namespace telvo
