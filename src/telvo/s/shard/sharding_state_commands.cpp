// The shard-version commands through which a router manages a shard:
// setShardVersion (first contact: sharding on with the config-server string
// and the shard name; then the version of one collection declared on the
// router's connection, refreshing newer metadata), getShardVersion,
// unsetSharding and shardingState. All are admin-only; only shardingState
// takes a lock (the dispatcher's database write lock), and setShardVersion
// takes the global write lock for its first enabling only.
#include <atomic>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace {

// A shard command of this server: admin only, on a primary; properties say
// the lock.
class TelvodShardCommand : public Command {
public:
    // The base class gets the adjusted copy, so a subclass chooses its lock but cannot loosen the
    // two flags set below.
    TelvodShardCommand(StringData name, CommandProperties properties) : Command(name, adminOnly(properties)) {}

private:
    static CommandProperties adminOnly(CommandProperties properties) {
        properties.adminOnly = true;
        properties.slaveOk = false;
        return properties;
    }
};

// An internal command of routers: the internal action on the cluster,
// admin only, no lock, on any member.
class ClusterInternalShardCommand : public ClusterActionCommand {
public:
    explicit ClusterInternalShardCommand(StringData name)
        : ClusterActionCommand(name, ActionType::internal, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
};

// Waits with no lock held until no donor migration is in its critical
// section.
void waitTillOutOfCriticalSection() {
    // The state is asked for again after each wait, so a wait that returns while the section is
    // still held leads to another one. The number of rounds has no limit, which is why callers
    // must hold no lock.
    while (shardingState.getInCriticalSection()) {
        log() << "waiting till out of critical section";
        shardingState.waitTillNotInCriticalSection(10);
    }
}

// Settles one collection's version for one connection from three versions: the one requested, the
// one the connection declared before (oldVersion) and the one the shard holds (globalVersion).
// Simple cases are answered from these alone; the rest go through a metadata refresh, and the
// connection takes the requested version if it is write compatible with what the refresh left.
// Refusals may carry need_authoritative or reloadConfig, which tell the router what to do next.
class SetShardVersion final : public ClusterInternalShardCommand {
public:
    SetShardVersion() : ClusterInternalShardCommand("setShardVersion") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        lastError.disableForCommand();
        // Passing true creates the record if there is none, so the connection counts as being in
        // sharded mode from here on, even if a check below refuses the command.
        ShardedConnectionInfo* info = ShardedConnectionInfo::get(true);

        if (!checkServerId(info, cmdObj, errmsg))
            return false;

        // The type is tested before the value is read, so a missing field or a number such as
        // {authoritative: 1} counts as false.
        const bool authoritative = cmdObj.getField("authoritative").type() == Bool &&
                                   cmdObj.getField("authoritative").boolean();
        const std::string configdb = cmdObj.getField("configdb").str();
        // The false says that no lock is held yet, so the call may take the global write lock
        // itself. A refusal here leaves the shard name and the versions untouched.
        if (!checkConfigOrInit(configdb, authoritative, errmsg, result, false))
            return false;

        // The same name may be sent again at later contacts. A different one makes gotShardName
        // throw, so that case leaves run by an exception and not through errmsg.
        const BSONElement shardElement = cmdObj.getField("shard");
        if (shardElement.type() == String)
            shardingState.gotShardName(shardElement.str());

        // A bare set-up request ends here, before the primary check, so a member that is not
        // primary can still be given its config servers and shard name. With a version field
        // present, init has no effect.
        if (cmdObj.getField("version").eoo() && cmdObj.getField("init").trueValue()) {
            result.append("initialized", true);
            result.append("minWireVersion", 0);
            result.append("maxWireVersion", 2);
            return true;
        }

        if (!replicationFace().isMasterForDatabase("admin")) {
            result.append("errmsg", "not master");
            result.append("note", "from post init in setShardVersion");
            return false;
        }

        const BSONElement nsElement = cmdObj.getField("setShardVersion");
        const std::string ns = nsElement.type() == String ? nsElement.str() : std::string();
        if (ns.empty()) {
            errmsg = "need to specify namespace";
            return false;
        }

        bool canParse = false;
        const ChunkVersion version = ChunkVersion::fromBSON(cmdObj, "version", &canParse);
        if (!canParse) {
            errmsg = "need to specify version";
            return false;
        }

        // Both are copies taken once, and the decisions up to the refresh rest on them. Replies
        // from here on carry oldVersion, whether they succeed or refuse.
        const ChunkVersion oldVersion = info->getVersion(ns);
        const ChunkVersion globalVersion = shardingState.getVersion(ns);
        oldVersion.appendTo(result, "oldVersion");

        // The shard already has a compatible version, so no metadata is loaded and at most the
        // connection's record moves. It may move forward within compatible epochs, say from 2|0 to
        // 3|0 with the shard at 3|0; another kind of move needs an authoritative request.
        if (globalVersion.isSet() && version.isSet() && globalVersion.writeCompatible(version)) {
            if (oldVersion.writeCompatible(version))
                return true;
            if ((oldVersion < globalVersion && oldVersion.epochCompatible(globalVersion)) || authoritative) {
                info->setVersion(ns, version);
                return true;
            }
            result.append("ns", ns);
            result.append("need_authoritative", true);
            errmsg = "verifying drop on '" + ns + "'";
            return false;
        }

        // What follows may wait for a migration or load metadata, which must not happen inside an
        // open database context.
        if (Client::Context* context = cc().getContext())
            massertFailed(13647, std::string("context should be empty here, is: ") + context->ns());

        if (oldVersion.isSet() && !globalVersion.isSet())
            info->setVersion(ns, ChunkVersion());

        // An unset version says that the collection is not sharded. If the shard agrees, clearing
        // the record is enough. If it still holds a version, an authoritative request falls
        // through to the refresh, which finds out whether the collection is gone.
        if (!version.isSet()) {
            if (!globalVersion.isSet()) {
                info->setVersion(ns, ChunkVersion());
                return true;
            }
            if (!authoritative) {
                result.append("need_authoritative", true);
                result.append("ns", ns);
                globalVersion.appendTo(result, "globalVersion");
                errmsg = "dropping needs to be authoritative";
                return false;
            }
        } else {
            // Within compatible epochs a connection cannot go back: after 3|0, a request for 2|0
            // is refused.
            if (version < oldVersion && version.epochCompatible(oldVersion)) {
                result.append("ns", ns);
                version.appendTo(result, "newVersion");
                globalVersion.appendTo(result, "globalVersion");
                errmsg = "this connection already had a newer version of collection '" + ns + "'";
                return false;
            }
            // The router is behind the shard, for example at 2|0 against 3|0. Waiting before the
            // answer keeps it from reloading while a migration is still committing and so fetching
            // a version about to go out of date.
            if (version < globalVersion && version.epochCompatible(globalVersion)) {
                waitTillOutOfCriticalSection();
                result.append("ns", ns);
                version.appendTo(result, "version");
                globalVersion.appendTo(result, "globalVersion");
                result.append("reloadConfig", true);
                errmsg = "shard global version for collection is higher than trying to set to '" + ns + "'";
                return false;
            }
            // A router that is not authoritative is sent back to ask again as one that is; such a
            // repeat passes this branch and reaches the refresh.
            if (!globalVersion.isSet() && !authoritative) {
                waitTillOutOfCriticalSection();
                result.append("ns", ns);
                result.append("need_authoritative", true);
                errmsg = "first time for collection '" + ns + "'";
                return false;
            }
        }

        // currVersion receives what the shard holds after the attempt, on failure too, so the
        // replies below report it and not globalVersion, which may be out of date by now.
        ChunkVersion currVersion;
        const Status status = shardingState.refreshMetadataIfNeeded(ns, version, &currVersion);
        if (!status.isOK()) {
            errmsg = "could not refresh metadata for " + ns + " with requested shard version " + version.toString() +
                     ", stored shard version is " + currVersion.toString() + causedBy(status.reason());
            warning() << errmsg;
            result.append("ns", ns);
            version.appendTo(result, "version");
            currVersion.appendTo(result, "globalVersion");
            result.append("reloadConfig", true);
            return false;
        }
        if (version.writeCompatible(currVersion)) {
            info->setVersion(ns, version);
            return true;
        }

        errmsg = "requested shard version differs from config shard version for " + ns +
                 ", requested version is " + version.toString() + " but found version " + currVersion.toString();
        // Counted over the whole process. fetch_add returns the count before the addition, so the
        // 1st, 17th and 33rd mismatches are logged and those between go to the router alone.
        static std::atomic<long long> mismatches{0};
        if (mismatches.fetch_add(1) % 16 == 0)
            warning() << errmsg;
        result.append("ns", ns);
        currVersion.appendTo(result, "globalVersion");
        // Within one epoch the router gets its own version back beside the shard's. Otherwise
        // version is sent as zero, the requested one moves to origVersion, and the router is told
        // to reload.
        if (version.epoch() == currVersion.epoch() && currVersion.isSet()) {
            version.appendTo(result, "version");
        } else {
            result.append("reloadConfig", true);
            ChunkVersion().appendTo(result, "version");
            version.appendTo(result, "origVersion");
        }
        return false;
    }

private:
    // The first ObjectId received is kept in the connection's record, and a later one must equal
    // it. A request without an ObjectId passes, with a warning if the record has none either.
    static bool checkServerId(ShardedConnectionInfo* info, const BSONObj& cmdObj, std::string& errmsg) {
        const BSONElement idElement = cmdObj.getField("serverID");
        if (idElement.type() == ObjectId) {
            const OID serverId = idElement.oid();
            if (info->getServerId() == OID()) {
                info->setServerId(serverId);
            } else if (info->getServerId() != serverId) {
                errmsg = "server id has changed!";
                return false;
            }
        } else if (info->getServerId() == OID()) {
            warning() << "bad serverID set in setShardVersion and none in info: " << idElement.toString();
        }
        return true;
    }

    // A first authoritative call runs through this twice. The outer run finds sharding off, takes
    // the global write lock and calls again with locked true; the inner run tests enabled() once
    // more, because another connection may have turned sharding on in between, and then
    // initializes. The lock is held until the inner run returns.
    static bool checkConfigOrInit(const std::string& configdb,
                                  bool authoritative,
                                  std::string& errmsg,
                                  BSONObjBuilder& result,
                                  bool locked) {
        if (configdb.empty()) {
            errmsg = "no configdb";
            return false;
        }
        if (shardingState.enabled()) {
            const std::string stored = shardingState.getConfigServer();
            // The strings are compared as text, so the same servers listed in another order count
            // as different.
            if (configdb == stored)
                return true;
            BSONObjBuilder configs(result.subobjStart("configdb"));
            configs.append("stored", stored);
            configs.append("given", configdb);
            configs.done();
            errmsg = "telvos specified a different config database string : stored : " + stored +
                     " vs given : " + configdb;
            return false;
        }
        if (!authoritative) {
            result.append("need_authoritative", true);
            errmsg = "first setShardVersion";
            return false;
        }
        if (!locked) {
            Lock::GlobalWrite globalLock;
            return checkConfigOrInit(configdb, authoritative, errmsg, result, true);
        }
        const Status status = shardingState.initialize(configdb);
        if (!status.isOK()) {
            errmsg = status.reason();
            return false;
        }
        return true;
    }
};

class GetShardVersion final : public TelvodShardCommand {
public:
    GetShardVersion() : TelvodShardCommand("getShardVersion", {.lock = LockType::kNone}) {}
    void help(std::ostream& help) const override {
        help << " example: { getShardVersion : 'alleyinsider.foo'  } ";
    }
    // The privilege is checked on the exact collection named in the command, although the command
    // itself is sent to admin.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        const std::string ns = parseFullyQualifiedNamespace(dbname, cmdObj);
        if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
                ResourcePattern::forExactNamespace(NamespaceString(ns)), ActionType::getShardVersion))
            return Status(ErrorCode::Unauthorized, "Unauthorized");
        return Status::OK();
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement nsElement = cmdObj.getField("getShardVersion");
        const std::string ns = nsElement.type() == String ? nsElement.str() : std::string();
        if (ns.empty()) {
            errmsg = "need to specify full namespace";
            return false;
        }
        // With no lock held, the values below are read one after another and may belong to
        // different moments.
        result.append("configServer", shardingState.getConfigServer());
        result.appendTimestamp("global", shardingState.getVersion(ns).combined());
        // Looked up with false, so that asking for a version does not itself put the connection
        // into sharded mode.
        ShardedConnectionInfo* info = ShardedConnectionInfo::get(false);
        result.appendBool("inShardedMode", info != nullptr);
        if (info)
            result.appendTimestamp("mine", info->getVersion(ns).combined());
        else
            result.appendTimestamp("mine", 0);
        if (cmdObj.getField("fullMetadata").trueValue()) {
            const ShardMetadataPtr metadata = shardingState.getCollectionMetadata(ns);
            result.append("metadata", metadata ? metadata->toBSON() : BSONObj());
        }
        return true;
    }
};

class UnsetShardingCommand final : public ClusterInternalShardCommand {
public:
    UnsetShardingCommand() : ClusterInternalShardCommand("unsetSharding") {}
    // Drops the calling connection's record and nothing else: the config servers, the shard name
    // and the loaded metadata belong to the process and stay.
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        ShardedConnectionInfo::reset();
        return true;
    }
};

class ShardingStateCmd final : public TelvodShardCommand {
public:
    ShardingStateCmd() : TelvodShardCommand("shardingState", {.lock = LockType::kWrite}) {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::shardingState));
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        shardingState.appendInfo(result);
        return true;
    }
};

SetShardVersion setShardVersionCommand;
GetShardVersion getShardVersionCommand;
UnsetShardingCommand unsetShardingCommand;
ShardingStateCmd shardingStateCommand;

}  // namespace
}  // namespace telvo
