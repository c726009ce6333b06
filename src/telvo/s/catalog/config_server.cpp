// ConfigServer: initialisation from the config-server hosts, the
// reachability and consistency checks, the catalog's format version, the
// cluster settings with the catalog's indexes, the change log and the
// replica-set change watcher.

#include <atomic>
#include <memory>
#include <set>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/text.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/types/type_changelog.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_config_version.h"
#include "telvo/s/catalog/types/type_database.h"
#include "telvo/s/catalog/types/type_settings.h"
#include "telvo/s/catalog/types/type_shard.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/warning_logs.h"

namespace telvo {
namespace {

// The unit is seconds. The limit is passed to each ScopedDbConnection this file opens, so a
// consistency check over three hosts applies it three times, once per host.
constexpr double kConfigServerTimeoutSeconds = 30.0;
constexpr int kResolveAttempts = 10;
constexpr int kResolveRetrySeconds = 10;
// The product is 10485760 bytes, handed to createCollection as the size of the change log.
constexpr long long kChangelogSizeBytes = 10 * 1024 * 1024;
constexpr int kBytesPerMegabyte = 1024 * 1024;

// The object is built on first use, so code that runs during static initialisation elsewhere can
// already call this. The pointer is never deleted, which keeps the ConfigServer alive for threads
// that still run while the process exits.
const DBConfigPtr& configServerShared() {
    static const DBConfigPtr* const shared = new DBConfigPtr(std::make_shared<ConfigServer>());
    return *shared;
}

mutex nameResolutionLock("ConfigServer::nameResolution");

// Hands out a reference to the one installed set of functions, so the caller must hold
// nameResolutionLock for as long as it uses the reference.
ConfigServer::NameResolution& installedNameResolution() {
    static ConfigServer::NameResolution* const resolution =
        new ConfigServer::NameResolution(ConfigServer::systemNameResolution());
    return *resolution;
}

// Returns a copy, so init can look up names and sleep between attempts without holding
// nameResolutionLock. A later setNameResolution does not affect an init that already has its copy.
ConfigServer::NameResolution currentNameResolution() {
    mutex::Guard lk(nameResolutionLock);
    return installedNameResolution();
}

// Gives back false so that init can report and leave in one statement. The reason pointer may be
// null, in which case the text is dropped.
bool initFailed(std::string* reason, const std::string& text) {
    if (reason)
        *reason = text;
    return false;
}

// Set once the process's first change-log event has tried to create the
// capped collection.
std::atomic<bool> changelogCreated{false};

}  // namespace

// The cast needs no check because configServerShared creates exactly a ConfigServer. This
// reference and configServerPointer lead to the same object.
ConfigServer& configServer = static_cast<ConfigServer&>(*configServerShared());

const DBConfigPtr& configServerPointer() {
    return configServerShared();
}

ConfigServer::NameResolution ConfigServer::systemNameResolution() {
    return NameResolution{[] { return getHostName(); },
                          [](const std::string& host) { return lookupHostAddress(host.c_str()); },
                          [](int seconds) { sleepsecs(seconds); }};
}

// Swaps under the lock and returns the functions that were installed before, so a caller can put
// them back later by passing the result in again.
ConfigServer::NameResolution ConfigServer::setNameResolution(NameResolution resolution) {
    mutex::Guard lk(nameResolutionLock);
    std::swap(installedNameResolution(), resolution);
    return resolution;
}

ConfigServer::ConfigServer() : DBConfig("config") {
    _shardingEnabled.store(false);
}

ConfigServer::~ConfigServer() = default;

// Throws 10190 until a successful init has set the primary. The result joins all hosts, for
// example "a:27019,b:1000,c:27019" for the list "a,b:1000,c".
std::string ConfigServer::serverAddress() const {
    const Shard primary = primaryCopy();
    uassert(10190, "ConfigServer not setup", primary.ok());
    return primary.getConnString();
}

// --- Initialisation ---

std::string ConfigServer::configHost(const std::string& host, bool withPort) {
    // The first colon decides. With a port wanted, "a" gains the default port while "a:1000" stays
    // as it is; without one, "a:1:2" is cut to "a".
    const std::string::size_type colon = host.find(':');
    if (colon == std::string::npos)
        return withPort ? host + ":" + std::to_string(kConfigServerDefaultPort) : host;
    return withPort ? host : host.substr(0, colon);
}

// Compares whole texts, so "A:1" and "a:1" count as different, and "a" equals "a:27019" only after
// configHost has added the port. errmsg is written only when a repeat is found, and names the
// first host met a second time.
bool ConfigServer::hostsAreUnique(const std::vector<std::string>& hosts, std::string& errmsg) {
    if (hosts.size() == 1)
        return true;
    std::set<std::string> seen;
    for (const std::string& host : hosts) {
        if (!seen.insert(host).second) {
            errmsg = "config servers " + host + " exists twice in config listing.";
            return false;
        }
    }
    return true;
}

bool ConfigServer::init(const std::string& configHostsText, std::string* reason) {
    std::vector<std::string> configHosts;
    splitString(configHostsText, &configHosts, ',');
    return init(std::move(configHosts), reason);
}

// An empty list throws 10187, whereas the other failures return false and fill reason. The steps
// run in order: own host name, name lookups, the search for repeats, and last the primary's
// address.
bool ConfigServer::init(std::vector<std::string> configHosts, std::string* reason) {
    uassert(10187, "need configdbs", configHosts.size());

    const NameResolution resolution = currentNameResolution();
    // Without a host name this process cannot name itself in the catalog:
    // the caller decides what to do, the process goes on.
    if (resolution.hostName().empty())
        return initFailed(reason, "can't get this server's hostname");

    // The set holds the names without ports, so "a,a:27019" leads to a single lookup of "a". The
    // same loop rewrites each list entry with its port, which is the form stored and compared
    // later.
    std::set<std::string> names;
    for (std::string& host : configHosts) {
        names.insert(configHost(host, false));
        host = configHost(host, true);
    }

    for (const std::string& name : names) {
        std::string errmsg;
        // A custom connection text, such as "$hooked", is not a network name, so it skips the
        // lookup.
        if (ConnectionString::parse(name, errmsg).type() == ConnectionString::CUSTOM)
            continue;
        bool resolved = false;
        // An empty address means the lookup failed. Each failed attempt is followed by a wait, so
        // a name that does not resolve takes 10 attempts of 10 seconds, 100 seconds in all, before
        // init returns false.
        for (int remaining = kResolveAttempts; remaining > 0; --remaining) {
            if (!resolution.resolve(name).empty()) {
                resolved = true;
                break;
            }
            log() << "can't resolve DNS for [" << name << "]  sleeping and trying " << remaining << " more times";
            resolution.sleepSeconds(kResolveRetrySeconds);
        }
        if (!resolved)
            return initFailed(reason, "can't resolve DNS for [" + name + "]");
    }

    // Stored only once every name has resolved, so a failed lookup leaves the hosts and the
    // primary of an earlier init in place.
    _hosts = configHosts;

    std::string errmsg;
    if (!hostsAreUnique(_hosts, errmsg)) {
        error() << errmsg;
        return initFailed(reason, errmsg);
    }

    std::string fullString;
    joinStringsWithChar(_hosts, &fullString, ',');
    // This is a copy, so the new address takes effect only through setPrimaryValue. SYNC is asked
    // for even with one host; the resulting type then follows from the text, for example MASTER
    // for "a:27019".
    Shard primary = primaryCopy();
    primary.setAddress(ConnectionString(fullString, ConnectionString::SYNC));
    setPrimaryValue(primary);
    LOG(1) << " config string : " << fullString;
    return true;
}

// --- Reachability and consistency ---

bool ConfigServer::allUp() {
    std::string errmsg;
    return allUp(errmsg);
}

bool ConfigServer::allUp(std::string& errmsg) {
    try {
        ScopedDbConnection conn(primaryCopy().getConnString(), kConfigServerTimeoutSeconds);
        // The call makes a round trip to the servers, so a connection that opens but cannot be
        // used also ends in the handler. Its result is not looked at: only an exception counts as
        // down.
        conn->getLastError();
        conn.done();
        return true;
    } catch (const DBException&) {
        const std::string shardText = primaryCopy().toString();
        log() << "ConfigServer::allUp : " << shardText << " seems down!";
        errmsg = shardText + " seems down";
        return false;
    }
}

// Without checkConsistency this is a local test of whether init has set a primary and touches no
// network. With it, the config servers are queried, with up to four rounds before a difference
// counts.
bool ConfigServer::ok(bool checkConsistency) {
    if (!primaryCopy().ok())
        return false;
    if (checkConsistency) {
        std::string errmsg;
        // The parameter hides the method of the same name, so the call needs this->.
        if (!this->checkConsistency(errmsg, 4)) {
            error() << warningsLog() << "could not verify that config servers are in sync" << causedBy(errmsg);
            return false;
        }
    }
    return true;
}

// Asks each host for its dbhash and compares the answers with those of the first host that
// replied. With no tries left it returns false and leaves errmsg as it was.
bool ConfigServer::checkConsistency(std::string& errmsg, int tries) const {
    if (tries <= 0)
        return false;

    // Only these collections are requested and compared. A difference in another collection of the
    // config database, such as the settings, does not make the check fail.
    static const char* const kComparedCollections[] = {"chunks", "databases", "collections", "shards", "version"};

    unsigned firstGood = 0;
    int numGood = 0;
    std::vector<BSONObj> replies;
    std::string lastError;
    // replies gets exactly one entry per host, so index i means the same host in both vectors. An
    // empty object marks a host that gave no usable answer.
    for (unsigned i = 0; i < _hosts.size(); ++i) {
        BSONObj result;
        std::unique_ptr<ScopedDbConnection> conn;
        try {
            conn = std::make_unique<ScopedDbConnection>(_hosts[i], kConfigServerTimeoutSeconds);
            BSONObjBuilder request;
            request.append("dbhash", 1);
            BSONArrayBuilder names(request.subarrayStart("collections"));
            for (const char* name : kComparedCollections)
                names.append(name);
            names.done();
            if (!(*conn)->runCommand("config", request.obj(), result)) {
                lastError = result.getField("errmsg").str();
                // When the reply has an assertion field, its text replaces errmsg as the last
                // error, which is shown only if no host answers.
                if (!result.getField("assertion").eoo())
                    lastError = result.getField("assertion").str();
                warning() << "couldn't check dbhash on config server " << _hosts[i] << causedBy(result.toString());
                result = BSONObj();
            } else {
                // The reply is kept beyond the life of this connection, so it must own its bytes.
                result = result.getOwned();
                if (numGood == 0)
                    firstGood = i;
                ++numGood;
            }
            conn->done();
        } catch (const DBException& e) {
            // conn is still null when opening the connection threw. After an exception an open
            // connection is discarded instead of being given back with done.
            if (conn)
                conn->discard();
            lastError = e.toString();
            warning() << " couldn't check dbhash on config server " << _hosts[i] << causedBy(e);
            result = BSONObj();
        }
        replies.push_back(result);
    }

    // A lone config server has nothing to differ from, so it passes even if it did not answer. The
    // loop above has still logged the warning.
    if (_hosts.size() == 1)
        return true;

    // With several hosts, at least one must answer. A single answer passes with a warning, since
    // there is no second one to compare it with.
    if (numGood == 0) {
        errmsg = "no config servers successfully contacted";
        if (!lastError.empty())
            errmsg += causedBy(lastError);
        return false;
    }
    if (numGood == 1) {
        warning() << "only 1 config server reachable, continuing";
        return true;
    }

    // Comparing with one base is enough, because answers equal to the base equal each other. If of
    // three hosts the first is silent, firstGood is 1 and only replies[2] is compared with
    // replies[1].
    const BSONObj& base = replies[firstGood];
    for (unsigned i = firstGood + 1; i < replies.size(); ++i) {
        if (replies[i].isEmpty())
            continue;
        bool agree = true;
        for (const char* name : kComparedCollections) {
            const std::string path = std::string("collections.") + name;
            if (base.getFieldByDottedPath(path).toString() != replies[i].getFieldByDottedPath(path).toString()) {
                agree = false;
                break;
            }
        }
        if (agree)
            continue;

        std::string message = "config servers " + _hosts[firstGood] + " and " + _hosts[i] + " differ";
        warning() << message;
        // A difference starts a whole new round with one try fewer, so one that has gone by then
        // is not reported. With 4 tries the fourth round decides, and only that one fills errmsg
        // with both sets of hashes.
        if (tries > 1)
            return checkConsistency(errmsg, tries - 1);
        message += ": " + base.getObjectField("collections").toString() + " vs " +
            replies[i].getObjectField("collections").toString();
        errmsg = message;
        return false;
    }
    return true;
}

// --- Format version and settings ---

int ConfigServer::readConfigVersion() {
    ScopedDbConnection conn(primaryCopy().getConnString(), kConfigServerTimeoutSeconds);
    const int version = readConfigVersion(conn.connection());
    conn.done();
    return version;
}

// The version document decides if there is one, and a second document throws 10189. Without it, a
// catalog that already lists shards or databases counts as version 1, and one with neither as 0,
// which means empty.
int ConfigServer::readConfigVersion(DBClientBase& conn) {
    std::unique_ptr<DBClientCursor> cursor = conn.query(VersionType::ConfigNS, Query(BSONObj()));
    verify(cursor.get());
    if (cursor->more()) {
        const int version = cursor->next().getField(VersionType::legacyVersion.name()).numberInt();
        uassert(10189, "should only have 1 thing in config.version", !cursor->more());
        return version;
    }
    if (conn.count(ShardType::ConfigNS, BSONObj()))
        return 1;
    if (conn.count(DatabaseType::ConfigNS, BSONObj()))
        return 1;
    return 0;
}

void ConfigServer::reloadSettings() {
    // Collects the setting names found, so that the code after the loop can tell whether a
    // chunksize document has to be written.
    std::set<std::string> got;

    ScopedDbConnection conn(primaryCopy().getConnString(), kConfigServerTimeoutSeconds);
    try {
        std::unique_ptr<DBClientCursor> cursor = conn->query(SettingsType::ConfigNS, Query(BSONObj()));
        verify(cursor.get());
        while (cursor->more()) {
            const BSONObj setting = cursor->next();
            const BSONElement id = setting.getField(SettingsType::key.name());
            // A key that is not a string becomes an empty name, which falls through to the
            // unknown-setting warning and does not stop the loop.
            const std::string name = id.type() == String ? id.str() : std::string();
            got.insert(name);
            if (name == "chunksize") {
                const int chunkSizeMB = setting.getField(SettingsType::chunksize.name()).numberInt();
                if (chunkSizeMB == 0) {
                    got.erase(name);
                    log() << "warning: invalid chunksize (" << chunkSizeMB << ") ignored";
                } else {
                    LOG(1) << "MaxChunkSize: " << chunkSizeMB;
                    // A value other than 0 can still be refused here. Its name stays in got, so
                    // the stored document is not followed by a default one below.
                    if (!Chunk::setMaxChunkSizeMB(chunkSizeMB))
                        warning() << "invalid chunksize: " << chunkSizeMB;
                }
            } else if (name == "balancer") {
                // The balancer reads its own document.
            } else {
                log() << "warning: unknown setting [" << name << "]";
            }
        }
        conn.done();
    } catch (const DBException& e) {
        warning() << "couldn't load settings on config db: " << e.what();
    }

    // Writes the size now in force as the stored setting. MaxChunkSize is in bytes and the
    // document in megabytes, so 67108864 bytes would be saved as 64. A failed insert is only
    // logged.
    if (!got.count("chunksize")) {
        BSONObjBuilder chunkSize;
        chunkSize.append(SettingsType::key.name(), "chunksize");
        chunkSize.append(SettingsType::chunksize.name(), Chunk::MaxChunkSize.load() / kBytesPerMegabyte);
        const Status inserted = clusterInsert(SettingsType::ConfigNS, chunkSize.obj(), BSONObj(), nullptr);
        if (!inserted.isOK())
            warning() << "couldn't set chunkSize on config db: " << inserted.reason();
    }

    struct CatalogIndex {
        const std::string& ns;
        BSONObj keys;
        const char* failure;
    };
    // The order of the fields is part of each index's key, so it matters here. Each failure text
    // spells out the same fields in the same order and has to be changed together with the keys.
    const CatalogIndex indexes[] = {
        {ChunkType::ConfigNS, BSONObjBuilder().append(ChunkType::ns.name(), 1).append(ChunkType::min.name(), 1).obj(),
         "couldn't create ns_1_min_1 index on config db: "},
        {ChunkType::ConfigNS,
         BSONObjBuilder()
             .append(ChunkType::ns.name(), 1)
             .append(ChunkType::shard.name(), 1)
             .append(ChunkType::min.name(), 1)
             .obj(),
         "couldn't create ns_1_shard_1_min_1 index on config db: "},
        {ChunkType::ConfigNS,
         BSONObjBuilder().append(ChunkType::ns.name(), 1).append(ChunkType::legacyLastmod.name(), 1).obj(),
         "couldn't create ns_1_lastmod_1 index on config db: "},
        {ShardType::ConfigNS, BSONObjBuilder().append(ShardType::host.name(), 1).obj(),
         "couldn't create host_1 index on config db: "},
    };
    // A failure is logged and the loop goes on, so one index that cannot be created does not keep
    // the others from being tried.
    for (const CatalogIndex& index : indexes) {
        const Status created = clusterCreateIndex(index.ns, index.keys, true, BSONObj(), nullptr);
        if (!created.isOK())
            warning() << index.failure << created.reason();
    }
}

// --- Change log ---

void ConfigServer::logChange(const std::string& what, const std::string& ns, const BSONObj& details) {
    // Declared outside the try block so that the handler can name the event. It is still empty if
    // the failure came before the ID was built.
    std::string changeID;
    try {
        OID id;
        id.init();
        changeID = getHostNameCached() + "-" + terseCurrentTime() + "-" + id.toString();

        BSONObjBuilder entry;
        entry.append(ChangelogType::changeID.name(), changeID);
        entry.append(ChangelogType::server.name(), getHostNameCached());
        // A thread without a client has no remote address, so the entry says "N/A".
        const Client* const client = currentClientOrNull();
        entry.append(ChangelogType::clientAddr.name(), client ? client->operationRemoteAddress(true) : std::string("N/A"));
        entry.appendDate(ChangelogType::time.name(), jsTime());
        entry.append(ChangelogType::what.name(), what);
        entry.append(ChangelogType::ns.name(), ns);
        entry.append(ChangelogType::details.name(), details);
        const BSONObj msg = entry.obj();

        // Comes before the config servers are needed, so the event is in the process log even when
        // the insert cannot be made.
        log() << "about to log metadata event: " << msg;

        // Reads the global configServer, not this object, so an event logged through another
        // ConfigServer goes to the global one's hosts. If that has no primary, the handler below
        // catches the failure.
        verify(configServer.primaryCopy().ok());

        ScopedDbConnection conn(configServer.primaryCopy().getConnString(), kConfigServerTimeoutSeconds);
        // Two threads may both read false and both try to create the collection. The second one's
        // error is caught as a UserException and its event is still inserted.
        if (!changelogCreated.load()) {
            try {
                conn->createCollection(ChangelogType::ConfigNS, kChangelogSizeBytes, true);
            } catch (const UserException& e) {
                LOG(1) << "couldn't create changelog (like race condition): " << e.toString();
            }
            // Set after a refused creation too, since the refusal may just mean that the
            // collection exists. Other exceptions skip this line, so a later event tries again.
            changelogCreated.store(true);
        }
        conn.done();

        const Status inserted = clusterInsert(ChangelogType::ConfigNS, msg, BSONObj(), nullptr);
        if (!inserted.isOK())
            log() << "Error encountered while logging config change with ID: " << changeID << inserted.reason();
    } catch (const std::exception& e) {
        log() << "not logging config change: " << changeID << " " << e.what();
    }
}

// --- Replica-set change watcher ---

void ConfigServer::onReplicaSetChange(const std::string& setName, const std::string& newConnectionString) {
    // The callback may run on a thread without a client. The client made here stays with the
    // thread, so later calls on it skip this step.
    if (!currentClientOrNull())
        Client::initThread("replSetChange");
    try {
        // The set name leads to the shard, and the shard's name then selects the catalog document.
        // A set that belongs to no shard is ignored.
        const Shard shard = Shard::findByReplicaSetName(setName);
        if (!shard.ok()) {
            LOG(1) << "shard not found for set: " << newConnectionString;
            return;
        }

        // The member list comes from a peer: only a list of that very set
        // may replace the shard's address in the catalog.
        std::string errmsg;
        const ConnectionString parsed = ConnectionString::parse(newConnectionString, errmsg);
        // For the set "rs0" this refuses "rs1/h1:1" for its set name, "h1:1,h2:2,h3:3" for naming
        // no set, and "rs0/" for having no members.
        if (!parsed.isValid() || parsed.type() != ConnectionString::SET || parsed.getSetName() != setName ||
            parsed.getServers().empty()) {
            error() << "RSChangeWatcher: not updating config db for set: " << setName << " to: "
                    << newConnectionString << ": not a connection string of that set";
            return;
        }

        // Sets only the host field of the document with this shard's name. Both flags are false,
        // so a shard that has left the catalog is not inserted again.
        const Status updated = clusterUpdate(
            ShardType::ConfigNS, BSONObjBuilder().append(ShardType::name.name(), shard.getName()).obj(),
            BSONObjBuilder()
                .append("$set", BSONObjBuilder().append(ShardType::host.name(), newConnectionString).obj())
                .obj(),
            false, false, BSONObj(), nullptr);
        if (!updated.isOK())
            error() << "RSChangeWatcher: could not update config db for set: " << setName << " to: "
                    << newConnectionString << ": " << updated.reason();
    } catch (const std::exception& e) {
        log() << "caught exception while updating config servers: " << e.what();
    } catch (...) {
        log() << "caught unknown exception while updating config servers";
    }
}

}  // namespace telvo
