// The Grid: the registry of databases, the small catalog reads beside it,
// adding a shard, and the balancer's decision with its window.

#include "telvo/s/catalog/grid.h"

#include <pcrecpp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/logger/log.h"
#include "telvo/platform/calendar.h"
#include "telvo/platform/clock.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/catalog/types/type_database.h"
#include "telvo/s/catalog/types/type_settings.h"
#include "telvo/s/catalog/types/type_shard.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

// Keeps one shared object per database in a map under a mutex, and answers the other questions
// about shards, settings and balancing with fresh reads from the config servers. getDBConfig alone
// fills the map: it looks up, then loads, then creates, all under the mutex. addShard first
// questions the candidate server, then checks its databases against the catalog, inserts the shard
// document, reloads the shard list and goes back through getDBConfig to register those databases.
// The balancing decision reads its documents over one connection and hands them to static
// functions that take the time as an argument, so the window logic runs without a server.
TELVO_FAIL_POINT_DEFINE(neverBalance);

Grid grid;

namespace {

// Applies to the connections made to the config servers here; addShard's connection to the
// candidate shard is opened without it.
constexpr double kGridReadTimeoutSeconds = 30.0;
// Exclusive: shardNameAfter refuses a count that reaches it, so 9998 is the last number given out.
constexpr int kShardNumberLimit = 9999;

std::string gridConfigConnectionText() {
    return configServer.getPrimary().getConnString();
}

// One document of a config collection; the empty document when none
// matches.
BSONObj readOneConfigDocument(const std::string& ns, const Query& query) {
    ScopedDbConnection conn(gridConfigConnectionText(), kGridReadTimeoutSeconds);
    // The owned form is taken while the connection is still held, because the document is used
    // after conn is gone.
    const BSONObj found = conn->findOne(ns, query).getOwned();
    conn.done();
    return found;
}

}  // namespace

// --- The registry ---

DBConfigPtr Grid::getDBConfig(StringData ns, bool create, const std::string& shardNameHint) {
    const std::string database = nsToDatabaseSubstring(ns).toString();
    // Returns before the mutex is taken, so the config database never gets an entry in the map and
    // clearDatabases cannot drop it.
    if (database == "config")
        return configServerPointer();

    // Must come before the map is indexed below, which would otherwise leave an entry behind for
    // an invalid name.
    uassert(15918, "invalid database name: " + database, NamespaceString::isValidDatabaseName(database));

    mutex::Guard lk(_lock);
    // A reference into the map: indexing inserts a null pointer for a new name, and each
    // assignment or reset through cached changes the registry itself. The mutex held to the end of
    // the function keeps the entry from being erased meanwhile.
    DBConfigPtr& cached = _databases[database];
    if (cached)
        return cached;

    // The object enters the map before it is loaded, so the paths below that give up reset it.
    // Otherwise the next lookup would take a half-made object for a cached one.
    cached = std::make_shared<DBConfig>(database);
    try {
        if (cached->load())
            return cached;
    } catch (DBException& e) {
        e.addContext("error loading initial database config information");
        warning() << e.what();
        cached.reset();
        throw;
    }

    // A plain lookup of an unknown database ends here with null. The key stays in the map with an
    // empty pointer, which the test at the top treats as not cached, so a later call loads again.
    if (!create) {
        cached.reset();
        return cached;
    }

    try {
        log() << "couldn't find database [" << database << "] in config db";

        // Looks for the same name in any letter case. The anchors and the quoting make it a
        // whole-name match: for "test" it finds "Test" but not "test2", and punctuation in the
        // name is taken literally.
        BSONObjBuilder anyCase;
        anyCase.appendRegex(DatabaseType::name.name(), "^" + pcrecpp::RE::QuoteMeta(database) + "$", "i");
        BSONObj sameName;
        {
            ScopedDbConnection conn(configServer.serverAddress(), kGridReadTimeoutSeconds);
            sameName = conn->findOne(DatabaseType::ConfigNS, Query(anyCase.obj())).getOwned();
            conn.done();
        }
        if (!sameName.isEmpty()) {
            const std::string existing = sameName.getField(DatabaseType::name.name()).String();
            // An exact match means the entry has appeared since the first load() looked for it, so
            // it is loaded now instead of being created a second time. A name that differs only in
            // case is refused.
            if (existing == database && cached->load())
                return cached;
            uassertFailed(13297, "can't have 2 databases that just differ on case  have: " + existing +
                                     " want to add: " + database);
        }

        Shard primary;
        // "admin" goes to the config servers' primary even when a hint is given. For other names
        // the hint wins, and Shard::pick chooses only when there is none.
        if (database == "admin")
            primary = configServer.getPrimary();
        else if (!shardNameHint.empty())
            primary.reset(shardNameHint);
        else
            primary = Shard::pick(Shard::EMPTY);

        // Thrown inside the try, so the handler below adds its context and empties the entry
        // before the exception leaves.
        if (!primary.ok())
            uassertFailed(10185, "can't find a shard to put new db on");
        cached->setPrimary(primary.getName());
        log() << "\t put [" << database << "] on: " << primary.toString();
        return cached;
    } catch (DBException& e) {
        e.addContext("error creating initial database config information");
        warning() << e.what();
        cached.reset();
        // Rethrows the caught object itself, so the caller sees the original exception type with
        // the added context.
        throw;
    }
}

void Grid::removeDB(const std::string& database) {
    uassert(10186, "removeDB expects db name", database.find('.') == std::string::npos);
    mutex::Guard lk(_lock);
    // Erasing an absent name does nothing. Callers that already hold the pointer keep their object
    // alive; the next getDBConfig for the name builds a new one.
    _databases.erase(database);
}

void Grid::removeDBConfig(const DBConfig& database) {
    // A copy, because erasing the entry may release the last reference to database, and the log
    // line after it still needs the name.
    const std::string name = database.getName();
    mutex::Guard lk(_lock);
    const auto it = _databases.find(name);
    // Compares addresses, not names: if the name has been registered again with a newer object,
    // that one stays and the call only logs.
    if (it != _databases.end() && it->second.get() == &database) {
        _databases.erase(it);
        log() << "erased database " << name << " from local registry";
    } else {
        log() << name << " already erased from local registry";
    }
}

void Grid::clearDatabases() {
    mutex::Guard lk(_lock);
    _databases.clear();
}

// --- Small catalog reads ---

bool Grid::isShardHostKnown(const std::string& host) const {
    return !readOneConfigDocument(ShardType::ConfigNS, Query(BSONObjBuilder().append(ShardType::host.name(), host).obj())).isEmpty();
}

BSONObj Grid::getSetting(const std::string& name) const {
    return readOneConfigDocument(SettingsType::ConfigNS, Query(BSONObjBuilder().append(SettingsType::key.name(), name).obj()));
}

bool Grid::isBalancerStopped(const BSONObj& balancerDoc) {
    return balancerDoc.getField(SettingsType::balancerStopped.name()).trueValue();
}

unsigned long long Grid::fetchNextOpTime() const {
    ScopedDbConnection conn(gridConfigConnectionText(), kGridReadTimeoutSeconds);
    BSONObj reply;
    // A failed command throws here, before the connection is given back.
    if (!conn->simpleCommand("admin", &reply, "getoptime"))
        massertFailed(10421, "getoptime failed");
    conn.done();
    // The command writes the optime's eight bytes as a Date or Timestamp.
    const BSONElement optime = reply.getField("optime");
    // Checked before the copy below, which takes eight bytes from the element whatever its type
    // is.
    if (optime.type() != Date && optime.type() != Timestamp)
        massertFailed(17393, "getoptime reply has no optime: " + reply.toString());
    unsigned long long value = 0;
    // Copied bytewise, since a value inside a BSON buffer need not be aligned for a 64-bit read.
    std::memcpy(&value, optime.value(), sizeof(value));
    return value;
}

bool Grid::shardNameAfter(const std::string& greatestShardName, std::string* name) {
    // The number read may be the greatest 32-bit integer, whose successor is counted past the limit.
    long long count = 0;
    if (!greatestShardName.empty()) {
        // Skips the five letters of "shard"; the min keeps substr from throwing on a shorter name.
        // "shard0041" leaves "0041", read as decimal 41, counted up to 42 and printed as
        // "shard0042".
        std::istringstream digits(greatestShardName.substr(std::min<std::size_t>(5, greatestShardName.size())));
        int read = 0;
        // Text that does not start with a number that fits an int leaves count at 0, so the
        // increment makes it 1. Characters after the digits are ignored.
        if (digits >> read)
            count = read;
        ++count;
    }
    // Returns before *name is written, so the caller's string is unchanged on refusal.
    if (count >= kShardNumberLimit)
        return false;
    char text[24];
    // Pads to at least four characters, which keeps string order equal to number order for the
    // names allocateShardName sorts. The longest result, "shard-2147483647", fits the buffer.
    std::snprintf(text, sizeof(text), "shard%04lld", count);
    *name = text;
    return true;
}

bool Grid::allocateShardName(std::string* name) const {
    // Names without the prefix, such as those taken from replica sets, do not count. The
    // descending sort is by string, so the first document holds the greatest name; nothing is
    // reserved by reading it.
    Query greatestFirst(fromjson("{" + ShardType::name.name() + ": /^shard/}"));
    greatestFirst.sort(ShardType::name.name(), -1);
    const BSONObj greatest = readOneConfigDocument(ShardType::ConfigNS, greatestFirst);
    return shardNameAfter(greatest.isEmpty() ? std::string() : greatest.getField(ShardType::name.name()).String(),
                          name);
}

bool Grid::isReservedDatabase(const std::string& database) {
    return database == "local" || database == "admin" || database == "config";
}

// --- Adding a shard ---

bool Grid::addShard(std::string* name, const ConnectionString& servers, long long maxSize, std::string& errMsg) {
    // Stands in when the caller passes no name, so the code below can read and write *name without
    // testing the pointer.
    std::string localName;
    if (!name)
        name = &localName;

    ReplicaSetMonitorPtr rsMonitor;
    std::vector<std::string> dbNames;
    try {
        ScopedDbConnection newShardConn(servers.toString());
        // The reply is ignored; a failure to talk to the server throws here and is reported by the
        // handler below.
        newShardConn->getLastError();

        // Common exit for a server that answered but cannot be a shard: gives the connection back,
        // sets the message and yields the false that addShard returns.
        const auto refuse = [&](const std::string& message) {
            newShardConn.done();
            errMsg = message;
            return false;
        };

        if (newShardConn->type() == ConnectionString::SYNC)
            return refuse(
                "can't use sync cluster as a shard.  for replica set, have to use "
                "<setname>/<server1>,<server2>,...");

        BSONObj reply;
        // Success is the bad case here: a process that accepts this command is a router, not a
        // data server.
        if (newShardConn->runCommand("admin", BSONObjBuilder().append("isdbgrid", 1).obj(), reply))
            return refuse("can't add a telvos process as a shard");

        BSONObj isMaster;
        if (!newShardConn->runCommand("admin", BSONObjBuilder().append("isMaster", 1).obj(), isMaster))
            return refuse("failed running isMaster: " + isMaster.toString());
        isMaster = isMaster.getOwned();

        const std::string setName = isMaster.getField("setName").str();
        const std::string requestedSetName = servers.getSetName();
        // The three tests let through only a requested set name equal to the reported one, or none
        // on both sides. Asking for rs0 from a member of rs1 fails, and so does naming a member of
        // rs0 without its set.
        if (!requestedSetName.empty() && setName.empty())
            return refuse("host did not return a set name, is the replica set still initializing? " +
                          isMaster.toString());
        if (!requestedSetName.empty() && setName != requestedSetName)
            return refuse("host is part of a different set: " + setName);
        if (requestedSetName.empty() && !setName.empty())
            return refuse("host is part of set " + setName +
                          ", use replica set url format <setname>/<server1>,<server2>,....");
        if (requestedSetName.empty() && setName.empty()) {
            BSONObj status;
            // Failure is expected from a server outside any set and is not itself a reason to
            // refuse; only the "configsvr" marker in the reply is.
            if (!newShardConn->runCommand("admin", BSONObjBuilder().append("replSetGetStatus", 1).obj(), status)) {
                const BSONElement info = status.getField("info");
                if (info.type() == String && info.str() == "configsvr")
                    return refuse("the specified telvod is a --configsvr and should thus not be a shard server");
            }
        }

        if (!requestedSetName.empty()) {
            std::set<std::string> members;
            for (BSONObjIterator it(isMaster.getField("hosts").Obj()); it.hasMore();)
                members.insert(it.next().String());
            // These two lists may be missing from the reply, hence the type test. Their hosts
            // count as members too, so a seed may be a passive or an arbiter.
            for (const char* field : {"passives", "arbiters"}) {
                const BSONElement more = isMaster.getField(field);
                if (!more.isABSONObj())
                    continue;
                for (BSONObjIterator it(more.Obj()); it.hasMore();)
                    members.insert(it.next().String());
            }
            // Each seed has to be a member, but the seed list need not name the whole set.
            for (const HostAndPort& seed : servers.getServers()) {
                const std::string host = seed.toString(true);
                if (!members.count(host))
                    return refuse("in seed list " + servers.toString() + ", host " + host +
                                  " does not belong to replica set " + setName);
            }
        }

        // A name chosen by the caller takes precedence over the set's own.
        if (name->empty() && !setName.empty())
            *name = setName;

        BSONObj databases;
        if (!newShardConn->runCommand("admin", BSONObjBuilder().append("listDatabases", 1).obj(), databases))
            return refuse("failed listing " + servers.toString() + "'s databases:" + databases.toString());
        for (BSONObjIterator it(databases.getField("databases").Obj()); it.hasMore();) {
            const std::string dbName = it.next().Obj().getField("name").String();
            // Reserved databases are left out, so they neither block the shard below nor get it as
            // their primary.
            if (!isReservedDatabase(dbName))
                dbNames.push_back(dbName);
        }

        if (newShardConn->type() == ConnectionString::SET)
            rsMonitor = ReplicaSetMonitor::get(setName, false);
        newShardConn.done();
    } catch (const DBException& e) {
        // Uses the requested set name, since the connection may have failed before the host
        // reported its own.
        if (servers.type() == ConnectionString::SET)
            ReplicaSetMonitor::remove(servers.getSetName(), false);
        errMsg = std::string("couldn't connect to new shard ") + e.what();
        return false;
    }

    for (const std::string& dbName : dbNames) {
        // Looks up without creating. A database the cluster already knows would end up with data
        // in two places under one name, so it stops the whole addition. This runs outside the try,
        // so catalog errors reach the caller and are not reported as a connection failure.
        const DBConfigPtr known = getDBConfig(dbName, false);
        if (known) {
            errMsg = "can't add shard " + servers.toString() + " because a local database '" + dbName +
                "' exists in another " + known->getPrimary().toString();
            return false;
        }
    }

    // Reached with an empty name only when neither the caller nor a replica set supplied one.
    if (name->empty() && !allocateShardName(name)) {
        errMsg = "error generating new shard name";
        return false;
    }

    BSONObjBuilder shardDoc;
    shardDoc.append(ShardType::name.name(), *name);
    shardDoc.append(ShardType::host.name(), rsMonitor ? rsMonitor->getServerAddress() : servers.toString());
    // Zero or a negative size leaves the field out of the document.
    if (maxSize > 0)
        shardDoc.append(ShardType::maxSize.name(), maxSize);
    const BSONObj shard = shardDoc.obj();

    if (!readOneConfigDocument(ShardType::ConfigNS,
                               Query(BSONObjBuilder().append(ShardType::host.name(), servers.toString()).obj()))
             .isEmpty()) {
        errMsg = "host already used";
        return false;
    }

    log() << "going to add shard: " << shard;
    // The first write to the catalog. Refusals up to this point have nothing to undo there.
    const Status inserted = clusterInsert(ShardType::ConfigNS, shard, BSONObj(), nullptr);
    if (!inserted.isOK()) {
        errMsg = inserted.reason();
        log() << "error adding shard: " << shard << " err: " << errMsg;
        return false;
    }

    // Comes before the databases are registered, because getDBConfig resolves the new shard by its
    // name.
    Shard::reloadShardInfo();

    for (const std::string& dbName : dbNames)
        getDBConfig(dbName, true, *name);

    BSONObjBuilder details;
    details.append("name", *name);
    details.append("host", servers.toString());
    configServer.logChange("addShard", "", details.obj());
    return true;
}

// --- Balancing ---

localDateTime Grid::localNow() {
    std::tm fields;
    if (!platform::localCalendar(platform::readWallClock().seconds, &fields))
        throw std::runtime_error("could not convert calendar time to local time");
    using namespace std::chrono;
    // The calendar counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 give March
    // 2024.
    const local_days date(year(fields.tm_year + 1900) / month(static_cast<unsigned>(fields.tm_mon + 1)) /
                          day(static_cast<unsigned>(fields.tm_mday)));
    return date + hours(fields.tm_hour) + minutes(fields.tm_min) + seconds(fields.tm_sec);
}

bool Grid::shouldBalance(const std::string& ns) const {
    // Tested before the clock or the config servers are touched.
    if (neverBalance.shouldFail())
        return false;
    return balanceAllowedAt(ns, localNow());
}

bool Grid::shouldBalance(const std::string& ns, const localDateTime& now) const {
    if (neverBalance.shouldFail())
        return false;
    // Both overloads go straight to balanceAllowedAt, so the fail point is asked once per call.
    return balanceAllowedAt(ns, now);
}

bool Grid::balanceAllowedAt(const std::string& ns, const localDateTime& now) const {
    // Outside the try on purpose of the contract: failing to connect throws, while a failing read
    // below answers false.
    ScopedDbConnection conn(gridConfigConnectionText(), kGridReadTimeoutSeconds);
    BSONObj balancerDoc;
    BSONObj collDoc;
    try {
        balancerDoc = conn->findOne(SettingsType::ConfigNS, Query(BSONObjBuilder().append(SettingsType::key.name(), "balancer").obj()))
                          .getOwned();
        // With an empty ns collDoc stays empty, so the noBalance test below finds no field.
        if (!ns.empty())
            collDoc = conn->findOne(CollectionType::ConfigNS, Query(BSONObjBuilder().append(CollectionType::ns.name(), ns).obj())).getOwned();
        conn.done();
    } catch (const DBException& e) {
        // After a failed read the connection is discarded, not given back with done().
        conn.discard();
        warning() << "could not determine whether balancer should be running, error gettingconfig data from "
                  << conn.getHost() << causedBy(e);
        return false;
    }

    if (isBalancerStopped(balancerDoc))
        return false;
    if (!_inBalancingWindow(balancerDoc, now))
        return false;
    if (collDoc.getField(CollectionType::noBalance.name()).trueValue())
        return false;
    return true;
}

namespace {

// "%Y-%b-%d %H:%M:%S" of a local time in whole seconds.
std::string windowTimeText(const localDateTime& time) {
    using namespace std::chrono;
    // Fixed English names, so the log text does not depend on the locale.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds down for times before 1970 too, so the time of day is never negative.
    const local_days date = floor<days>(time);
    const year_month_day ymd(date);
    const hh_mm_ss<seconds> tod(floor<seconds>(time - date));
    char text[40];
    std::snprintf(text, sizeof(text), "%d-%s-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return text;
}

// The time of day text parses to, on the local date of day.
bool windowEnd(const std::string& text, const localDateTime& day, localDateTime* end) {
    localDateTime parsed;
    // *end is written only on success. The date that came with the parsed value is cut off: "9:00"
    // with a day of 5 March 13:48 gives 5 March 09:00.
    if (!parseHoursMinutes(text, &parsed))
        return false;
    using namespace std::chrono;
    *end = floor<days>(day) + (parsed - floor<days>(parsed));
    return true;
}

}  // namespace

bool Grid::_inBalancingWindow(const BSONObj& balancerDoc, const localDateTime& now) {
    const BSONElement windowElement = balancerDoc.getField(SettingsType::balancerActiveWindow.name());
    // This and the malformed cases below answer true, so a bad window setting does not stop
    // balancing.
    if (windowElement.eoo())
        return true;
    if (!windowElement.isABSONObj()) {
        warning() << "'activeWindow' format is { start: \"hh:mm\" , stop: ... }" << balancerDoc;
        return true;
    }
    const BSONObj window = windowElement.embeddedObject();
    const std::string start = window.getField("start").str();
    const std::string stop = window.getField("stop").str();
    if (start.empty() || stop.empty()) {
        warning() << "must specify both start and end of balancing window: " << window;
        return true;
    }

    localDateTime startTime;
    localDateTime stopTime;
    if (!windowEnd(start, now, &startTime) || !windowEnd(stop, now, &stopTime)) {
        warning() << "cannot parse active window (use hh:mm 24hs format): " << window;
        return true;
    }

    LOG(1) << "_inBalancingWindow: " << " now: " << windowTimeText(now) << " startTime: " << windowTimeText(startTime)
           << " stopTime: " << windowTimeText(stopTime);

    // Window within one day: 9:00 to 11:00 is closed at 13:48. A stop of 13:48 still admits
    // 13:48:00 but not 13:48:01.
    if (stopTime > startTime)
        return now >= startTime && now <= stopTime;
    // Over midnight either half is enough: for 22:00 to 6:00, 23:59:59 passes the first test,
    // 6:00:00 the second, and 12:00 neither.
    if (startTime > stopTime)
        return now >= startTime || now <= stopTime;
    return false;
}

// The balancing window's start-up self test, run by the router only.
class BalancingWindowUnitTest : public StartupTest {
public:
    void run() override {
        if (!isTelvos())
            return;
        // A fixed 13:48 on today's date, so the results do not depend on when the process starts.
        const localDateTime now = currentLocalDate() + std::chrono::hours(13) + std::chrono::minutes(48);
        const BSONObj w1 = fromjson("{activeWindow: {start: '9:00', stop: '11:00'}}");
        const BSONObj w2 = fromjson("{activeWindow: {start: '17:00', stop: '21:30'}}");
        const BSONObj w3 = fromjson("{activeWindow: {start: '11:00', stop: '17:00'}}");
        const BSONObj w4 = fromjson("{activeWindow: {start: '21:30', stop: '17:00'}}");
        const BSONObj w5 = BSONObj();
        const BSONObj w6 = fromjson("{activeWindow: {start: 1}}");
        const BSONObj w7 = fromjson("{activeWindow: {stop: 1}}");
        const BSONObj w8 = fromjson("{wrongMarker: 1, start: 1, stop: 1}");
        const BSONObj w9 = fromjson("{activeWindow: {start: '21:30', stop: '28:35'}}");
        // At 13:48 the first window has closed and the second has not opened; the third spans the
        // time, and the fourth, running over midnight, is open until 17:00.
        verify(! Grid::_inBalancingWindow( w1 , now ));
        verify(! Grid::_inBalancingWindow( w2 , now ));
        verify(Grid::_inBalancingWindow( w3 , now ));
        verify(Grid::_inBalancingWindow( w4 , now ));
        // From here on the windows are missing, incomplete or unparsable, and all count as open.
        // If 28:35 were accepted as 4:35 the next day, the last one would be closed at 13:48.
        verify(Grid::_inBalancingWindow( w5 , now ));
        verify(Grid::_inBalancingWindow( w6 , now ));
        verify(Grid::_inBalancingWindow( w7 , now ));
        verify(Grid::_inBalancingWindow( w8 , now ));
        verify(Grid::_inBalancingWindow( w9 , now ));
        LOG(1) << "BalancingWidowObjTest passed";
    }
};

BalancingWindowUnitTest balancingWindowUnitTest;

}  // namespace telvo
