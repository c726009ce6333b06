// The database command helpers of DBClientWithCommands.
#include <limits>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

const BSONObj& getPrevErrorCommand() {
    static const BSONObj cmd = fromjson("{getpreverror:1}");
    return cmd;
}
const BSONObj& isMasterCommand() {
    static const BSONObj cmd = fromjson("{\"ismaster\":1}");
    return cmd;
}
const BSONObj& getProfilingLevelCommand() {
    static const BSONObj cmd = fromjson("{\"profile\":-1}");
    return cmd;
}

// A number truncated to 32 bits; a missing or non-numeric field gives the
// smallest int.
int numberIntOrMin(const BSONElement& e) {
    return e.isNumber() ? e.numberInt() : std::numeric_limits<int>::min();
}

BSONObj oneFieldCommand(StringData name, StringData value) {
    BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

BSONObj oneFieldCommand(StringData name, int value) {
    BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

}  // namespace

BSONObj DBClientWithCommands::inlineOutput() {
    static const BSONObj output = oneFieldCommand("inline", 1);
    return output;
}

bool DBClientWithCommands::replyIsOk(const BSONObj& reply) {
    return reply.getField("ok").trueValue();
}

bool DBClientWithCommands::isNotMasterErrorString(const BSONElement& e) {
    return e.type() == String && std::string(e.valuestr()).find("not master") != std::string::npos;
}

bool DBClientWithCommands::runCommand(const std::string& dbname, const BSONObj& cmd, BSONObj& info,
                                      int options) {
    const std::string ns = dbname + ".$cmd";
    BSONObj command = cmd;
    if (_runCommandHook) {
        BSONObjBuilder b(512);
        b.appendElements(cmd);
        _runCommandHook(&b);
        command = b.obj();
    }
    info = findOne(ns, command, nullptr, options);
    if (_postRunCommandHook)
        _postRunCommandHook(info, getServerAddress());
    return replyIsOk(info);
}

bool DBClientWithCommands::simpleCommand(const std::string& dbname, BSONObj* info,
                                         const std::string& command) {
    BSONObj o;
    if (!info)
        info = &o;
    return runCommand(dbname, oneFieldCommand(command, 1), *info);
}

bool DBClientWithCommands::isMaster(bool& isMaster, BSONObj* info) {
    BSONObj o;
    if (!info)
        info = &o;
    const bool ok = runCommand("admin", isMasterCommand(), *info);
    isMaster = info->getField("ismaster").trueValue();
    return ok;
}

BSONObj DBClientWithCommands::getLastErrorDetailed(bool fsync, bool j, int w, int wtimeout) {
    return getLastErrorDetailed("admin", fsync, j, w, wtimeout);
}

BSONObj DBClientWithCommands::getLastErrorDetailed(const std::string& db, bool fsync, bool j, int w,
                                                   int wtimeout) {
    BSONObj info;
    BSONObjBuilder b;
    b.append("getlasterror", 1);
    if (fsync)
        b.append("fsync", 1);
    if (j)
        b.append("j", 1);
    if (w >= 1)
        b.append("w", w);
    else if (w == -1)
        b.append("w", "majority");
    if (wtimeout > 0)
        b.append("wtimeout", wtimeout);
    runCommand(db, b.obj(), info);
    return info;
}

std::string DBClientWithCommands::getLastError(const std::string& db, bool fsync, bool j, int w,
                                               int wtimeout) {
    return getLastErrorString(getLastErrorDetailed(db, fsync, j, w, wtimeout));
}

std::string DBClientWithCommands::getLastError(bool fsync, bool j, int w, int wtimeout) {
    return getLastError("admin", fsync, j, w, wtimeout);
}

std::string DBClientWithCommands::getLastErrorString(const BSONObj& info) {
    if (replyIsOk(info)) {
        const BSONElement e = info.getField("err");
        if (e.eoo())
            return "";
        if (e.type() == Object)
            return e.toString();
        return e.str();
    }
    const BSONElement e = info.getField("errmsg");
    if (e.eoo())
        return "";
    if (e.type() == Object)
        return "getLastError command failed: " + e.toString();
    return "getLastError command failed: " + e.str();
}

BSONObj DBClientWithCommands::getPrevError() {
    BSONObj info;
    runCommand("admin", getPrevErrorCommand(), info);
    return info;
}

BSONObj DBClientWithCommands::buildCountCommand(const std::string& ns, const BSONObj& query, int options,
                                                int limit, int skip) {
    (void)options;
    BSONObjBuilder b;
    b.append("count", nsCollectionPart(ns));
    b.append("query", query);
    if (limit)
        b.append("limit", limit);
    if (skip)
        b.append("skip", skip);
    return b.obj();
}

unsigned long long DBClientWithCommands::count(const std::string& ns, const BSONObj& query, int options,
                                               int limit, int skip) {
    BSONObj cmd = buildCountCommand(ns, query, options, limit, skip);
    BSONObj res;
    if (!runCommand(nsStrictDatabasePart(ns), cmd, res, options))
        uassertFailed(11010, "count fails:" + res.toString());
    return static_cast<unsigned long long>(res.getField("n").numberLong());
}

bool DBClientWithCommands::createCollection(const std::string& ns, long long size, bool capped, int max,
                                            BSONObj* info) {
    verify(!capped || size);
    const std::string db = nsStrictDatabasePart(ns);
    BSONObjBuilder b;
    b.append("create", nsStrictCollectionPart(ns));
    if (size)
        b.append("size", size);
    if (capped)
        b.append("capped", true);
    if (max)
        b.append("max", max);
    BSONObj o;
    if (!info)
        info = &o;
    return runCommand(db, b.obj(), *info);
}

bool DBClientWithCommands::dropCollection(const std::string& ns, BSONObj* info) {
    const std::string coll = nsCollectionPart(ns);
    uassert(10011, "no collection name", !coll.empty());
    BSONObj o;
    if (!info)
        info = &o;
    const bool ok = runCommand(nsDatabasePart(ns), oneFieldCommand("drop", coll), *info);
    resetIndexCache();
    return ok;
}

bool DBClientWithCommands::dropDatabase(const std::string& dbname, BSONObj* info) {
    BSONObj o;
    if (!info)
        info = &o;
    const bool ok = runCommand(dbname, oneFieldCommand("dropDatabase", 1), *info);
    resetIndexCache();
    return ok;
}

bool DBClientWithCommands::copyDatabase(const std::string& fromdb, const std::string& todb,
                                        const std::string& fromhost, BSONObj* info) {
    BSONObjBuilder b;
    b.append("copydb", 1);
    b.append("fromhost", fromhost);
    b.append("fromdb", fromdb);
    b.append("todb", todb);
    BSONObj o;
    if (!info)
        info = &o;
    return runCommand("admin", b.obj(), *info);
}

bool DBClientWithCommands::setProfilingLevel(const std::string& dbname, int level, BSONObj* info) {
    BSONObj o;
    if (!info)
        info = &o;
    if (level)
        createCollection(dbname + ".system.profile", 1024 * 1024, true, 0, info);
    return runCommand(dbname, oneFieldCommand("profile", level), *info);
}

bool DBClientWithCommands::getProfilingLevel(const std::string& dbname, int& level, BSONObj* info) {
    BSONObj o;
    if (!info)
        info = &o;
    if (!runCommand(dbname, getProfilingLevelCommand(), *info))
        return false;
    level = numberIntOrMin(info->getField("was"));
    return true;
}

BSONObj DBClientWithCommands::mapReduce(const std::string& ns, const std::string& jsmapf,
                                        const std::string& jsreducef, BSONObj query, BSONObj output) {
    BSONObjBuilder b;
    b.append("mapreduce", nsCollectionPart(ns));
    b.appendCode("map", jsmapf);
    b.appendCode("reduce", jsreducef);
    if (!query.isEmpty())
        b.append("query", query);
    b.append("out", output);
    BSONObj info;
    runCommand(nsDatabasePart(ns), b.obj(), info);
    return info;
}

bool DBClientWithCommands::eval(const std::string& dbname, const std::string& jscode, BSONObj& info,
                                BSONElement& retValue, BSONObj* args) {
    BSONObjBuilder b;
    b.appendCode("$eval", jscode);
    if (args)
        b.appendArray("args", *args);
    const bool ok = runCommand(dbname, b.obj(), info);
    if (ok)
        retValue = info.getField("retval");
    return ok;
}

bool DBClientWithCommands::eval(const std::string& dbname, const std::string& jscode) {
    BSONObj info;
    BSONElement retValue;
    return eval(dbname, jscode, info, retValue);
}

std::list<std::string> DBClientWithCommands::getDatabaseNames() {
    BSONObj info;
    uassert(10005, "listdatabases failed", runCommand("admin", oneFieldCommand("listDatabases", 1), info));
    const BSONElement databases = info.getField("databases");
    uassert(10006, "listDatabases.databases not array", databases.type() == Array);
    std::list<std::string> names;
    BSONObjIterator i(databases.embeddedObject());
    while (i.hasMore())
        names.push_back(i.next().checkedObject().getField("name").str());
    return names;
}

std::list<std::string> DBClientWithCommands::getCollectionNames(const std::string& db) {
    const std::string ns = db + ".system.namespaces";
    std::unique_ptr<DBClientCursor> c = query(ns, BSONObj(), 0, 0, nullptr, 0, 0);
    uassert(10276,
            "DBClientWithCommands::getCollectionNames: transport error: " + getServerAddress() + " ns: " + ns,
            c.get() != nullptr);
    std::list<std::string> names;
    while (c->more()) {
        const std::string name = c->nextSafe().getField("name").str();
        if (name.find('$') != std::string::npos)
            continue;
        names.push_back(name);
    }
    return names;
}

bool DBClientWithCommands::exists(const std::string& ns) {
    BSONObjBuilder b;
    b.append("name", ns);
    return count(nsDatabasePart(ns) + ".system.namespaces", b.obj(), QueryOption_SlaveOk) != 0;
}

int DBClientWithCommands::lookupAvailableQueryOptions() {
    BSONObj info;
    if (runCommand("admin", oneFieldCommand("availablequeryoptions", 1), info))
        return numberIntOrMin(info.getField("options"));
    return 0;
}

int DBClientWithCommands::availableOptions() {
    if (!_haveCachedAvailableOptions) {
        _cachedAvailableOptions = lookupAvailableQueryOptions();
        _haveCachedAvailableOptions = true;
    }
    return _cachedAvailableOptions;
}

void DBClientWithCommands::setRunCommandHook(RunCommandHook func) {
    _runCommandHook = std::move(func);
}

void DBClientWithCommands::setPostRunCommandHook(PostRunCommandHook func) {
    _postRunCommandHook = std::move(func);
}

}  // namespace telvo
