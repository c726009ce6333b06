// The commands that copy data into this server through the cloner: clone (a
// database from another host under its own name), cloneCollection (one
// collection from another host), copydbgetnonce and copydb (a database under
// a new name, from a host or from this server, optionally authenticated on
// the source with the caller's own credentials).
//
// The only state that outlives a command is the connection copydbgetnonce
// leaves for the following copydb on the same thread (each client connection
// is served by one thread).
#include <memory>
#include <set>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/commands/cloner.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/copy_database_authorization.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The connection copydbgetnonce opened, waiting for copydb on this thread.
thread_local std::unique_ptr<DBClientConnection> copydbAuthConnection;

std::string cloneRequestString(const BSONObj& cmdObj, const char* field) {
    const BSONElement e = cmdObj.getField(field);
    return e.type() == String ? e.str() : std::string();
}

std::string thisServerHost() {
    return "localhost:" + std::to_string(serverGlobalParams.port);
}

// Whether host names this server: its port, and a loopback address or this
// machine's name.
bool cloneHostIsSelf(const std::string& host) {
    const HostAndPort hp(host);
    if (hp.port() != serverGlobalParams.port)
        return false;
    const std::string name = hp.host();
    return name == "localhost" || name == "::1" || StringData(name).startsWith("127.") || name == getHostName();
}

Status cloneAuthorizedOnResource(ClientBasic* client, const ResourcePattern& resource) {
    ActionSet actions;
    actions.addAction(ActionType::insert);
    actions.addAction(ActionType::createIndex);
    if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(resource, actions))
        return Status(ErrorCode::Unauthorized, "Unauthorized");
    return Status::OK();
}

std::unique_ptr<DBClientConnection> connectForCopy(const std::string& host, std::string& errmsg) {
    auto connection = std::make_unique<DBClientConnection>(false);
    if (!connection->connect(HostAndPort(host), errmsg))
        return nullptr;
    return connection;
}

class CmdClone final : public Command {
public:
    CmdClone() : Command("clone", {.lock = LockType::kWrite}) {}
    void help(std::ostream& help) const override {
        help << "clone this database from an instance of the db on another host\n"
             << "{ clone : \"host13\" }";
    }
    // clone brings the same system collections as copydb from another host
    // (users, roles, stored functions), so it needs the same rights.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj&) override {
        return checkCopyDatabaseAuthorization(client, false, dbname, dbname);
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        const std::string host = cloneRequestString(cmdObj, "clone");
        if (host.empty())
            return false;
        ClonerOptions options;
        options.fromDatabase = dbname;
        options.logToOplog = !fromRepl;
        const BSONElement ignore = cmdObj.getField("collsToIgnore");
        if (ignore.type() == Array) {
            BSONObjIterator it(ignore.Obj());
            while (it.hasMore()) {
                const BSONElement e = it.next();
                if (e.type() == String)
                    options.collsToIgnore.insert(e.str());
            }
        }
        Client::Context context(dbname, storageGlobalParams.dbpath);
        Cloner cloner;
        std::set<std::string> clonedColls;
        const bool ok = cloner.cloneDatabase(context, host, options, &clonedColls, errmsg);
        BSONArrayBuilder names;
        for (const std::string& ns : clonedColls)
            names.append(ns);
        result.appendArray("clonedColls", names.arr());
        return ok;
    }
} cmdClone;

class CmdCloneCollection final : public Command {
public:
    CmdCloneCollection() : Command("cloneCollection", {.lock = LockType::kNone}) {}
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    void help(std::ostream& help) const override {
        help << "{ cloneCollection: <collection>, from: <host> [,query: <query_filter>] [,copyIndexes:<bool>] }"
                "\nCopies a collection from one server to another. Do not use on a single server as the destination "
                "is placed at the same db.collection (namespace) as the source.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        return cloneAuthorizedOnResource(
            client, ResourcePattern::forExactNamespace(NamespaceString(parseNamespace(dbname, cmdObj))));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&,
             bool) override {
        const std::string from = cloneRequestString(cmdObj, "from");
        if (from.empty()) {
            errmsg = "missing 'from' parameter";
            return false;
        }
        if (cloneHostIsSelf(from)) {
            errmsg = "can't cloneCollection from self";
            return false;
        }
        const std::string ns = parseNamespace(dbname, cmdObj);
        const BSONElement queryElement = cmdObj.getField("query");
        const BSONObj query = queryElement.isABSONObj() ? queryElement.Obj() : BSONObj();
        const BSONElement copyIndexesElement = cmdObj.getField("copyindexes");
        const bool copyIndexes = !(copyIndexesElement.type() == Bool && !copyIndexesElement.boolean());
        log() << "cloneCollection.  db:" << dbname << " collection:" << ns << " from: " << from
              << " query: " << query << " " << (copyIndexes ? "" : ", not copying indexes");

        std::unique_ptr<DBClientConnection> connection = connectForCopy(from, errmsg);
        if (!connection)
            return false;
        Cloner cloner;
        cloner.adoptConnection(std::move(connection));
        return cloner.cloneSingleCollection(ns, query, errmsg, true, false, copyIndexes, true);
    }
} cmdCloneCollection;

class CmdCopyDbGetNonce final : public Command {
public:
    CmdCopyDbGetNonce() : Command("copydbgetnonce", {.lock = LockType::kWrite, .adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "get a nonce for subsequent copy db request from secure server\n"
             << "usage: {copydbgetnonce: 1, fromhost: <hostname>}";
    }
    // The command makes this server connect where the client names, so it
    // asks for the rights of the copy it prepares: those of copydb into
    // "todb" when the request names it, else insert and createIndex on
    // every database.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        if (!cloneRequestString(cmdObj, "todb").empty())
            return checkCopyDatabaseAuthorization(client, dbname, cmdObj);
        return cloneAuthorizedOnResource(client, ResourcePattern::forAnyNormalResource());
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        std::string fromhost = cloneRequestString(cmdObj, "fromhost");
        if (fromhost.empty())
            fromhost = thisServerHost();
        copydbAuthConnection = std::make_unique<DBClientConnection>(false);
        BSONObj reply;
        {
            const TempReleaseLock released;
            if (!copydbAuthConnection->connect(HostAndPort(fromhost), errmsg))
                return false;
            BSONObjBuilder getNonce;
            getNonce.append("getnonce", 1);
            if (!copydbAuthConnection->runCommand("admin", getNonce.obj(), reply)) {
                errmsg = "couldn't get nonce " + reply.jsonString();
                return false;
            }
        }
        result.appendElements(reply);
        return true;
    }
} cmdCopyDbGetNonce;

class CmdCopyDb final : public Command {
public:
    CmdCopyDb() : Command("copydb", {.lock = LockType::kNone, .adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "copy a database from another host to this host\n"
             << "usage: {copydb: 1, fromhost: <hostname>, fromdb: <db>, todb: <db>[, slaveOk: <bool>, username: "
                "<username>, nonce: <nonce>, key: <key>]}";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        return checkCopyDatabaseAuthorization(client, dbname, cmdObj);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&,
             bool fromRepl) override {
        std::string fromhost = cloneRequestString(cmdObj, "fromhost");
        const bool fromSelf = fromhost.empty();
        if (fromSelf)
            fromhost = thisServerHost();
        ClonerOptions options;
        options.fromDatabase = cloneRequestString(cmdObj, "fromdb");
        options.logToOplog = !fromRepl;
        options.slaveOk = cmdObj.getField("slaveOk").trueValue();
        options.useReplAuth = false;
        options.snapshot = true;
        options.allowYield = true;
        options.allowInterrupt = false;
        const std::string todb = cloneRequestString(cmdObj, "todb");
        if (todb.empty() || options.fromDatabase.empty()) {
            errmsg = "parms missing - {copydb: 1, fromhost: <hostname>, fromdb: <db>, todb: <db>}";
            return false;
        }

        std::unique_ptr<Lock::ScopedLock> lock;
        if (fromSelf)
            lock = std::make_unique<Lock::GlobalWrite>();
        else
            lock = std::make_unique<Lock::DBWrite>(todb);

        Cloner cloner;
        const std::string username = cloneRequestString(cmdObj, "username");
        const std::string nonce = cloneRequestString(cmdObj, "nonce");
        const std::string key = cloneRequestString(cmdObj, "key");
        if (!username.empty() && !nonce.empty() && !key.empty()) {
            uassert(13008, "must call copydbgetnonce first", copydbAuthConnection.get());
            BSONObj reply;
            {
                const Lock::TempRelease released;
                BSONObjBuilder authenticate;
                authenticate.append("authenticate", 1);
                authenticate.append("user", username);
                authenticate.append("nonce", nonce);
                authenticate.append("key", key);
                if (!copydbAuthConnection->runCommand(options.fromDatabase, authenticate.obj(), reply)) {
                    errmsg = "unable to login " + reply.jsonString();
                    return false;
                }
            }
            cloner.adoptConnection(std::move(copydbAuthConnection));
        } else if (!fromSelf) {
            std::unique_ptr<DBClientConnection> connection = connectForCopy(fromhost, errmsg);
            if (!connection)
                return false;
            cloner.adoptConnection(std::move(connection));
        }

        Client::Context context(todb, storageGlobalParams.dbpath);
        return cloner.cloneDatabase(context, fromhost, options, nullptr, errmsg);
    }
} cmdCopyDb;

}  // namespace
}  // namespace telvo
