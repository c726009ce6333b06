/*
 * Keeps this node a copy of a master by pulling the master's oplog and applying it, pass after
 * pass, on one slave thread. replMain marks a pass as running and calls _replMain, which reloads
 * local.sources and runs each source: connect, query or tail from syncedTo, check each entry, then
 * apply it or clone its whole database. Positions are saved under the global write lock. An entry
 * that cannot be applied records a halt and throws SyncException; replMain then stops until a
 * resync clears the halt. The master side only writes keepalive entries.
 */
#include "telvo/db/repl/master_slave/master_slave.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/pdfile.h"
#include "telvo/db/commands/cloner.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_intervals.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

// 1 while a pass runs, otherwise 0. replMain changes it under the global write lock, so a thread
// that holds that lock and reads 0 knows no pass can start before it lets go.
std::atomic<int> syncing{0};
// Set by waitForSyncToFinish and taken back by replMain after the pass, which then sleeps one
// second instead of starting the next pass at once. That gap lets the waiter get the lock.
std::atomic<bool> pauseAfterPassRequested{false};

namespace {

constexpr const char* kSourcesNs = "local.sources";
constexpr const char* kMeNs = "local.me";
constexpr const char* kLocalOplogNs = "local.oplog.$main";

// Counts pulled entries for the checkpoint test; the slave thread only.
unsigned checkpointTick = 0;
// Entries of the current reply that the last pretouch batch covered; the
// slave thread only.
int countdown = 0;
// The time of the last automatic resync; under the global write lock.
long long lastAutoResync = 0;

std::uint32_t nowSeconds() {
    return static_cast<std::uint32_t>(curTimeSeconds());
}

void sleepFor(std::chrono::milliseconds specified) {
    sleepmillis(replInterval(specified).count());
}

void sleepReplIntervalSeconds(int seconds) {
    sleepFor(std::chrono::seconds(seconds));
}

std::string stringField(const BSONObj& doc, StringData name) {
    return doc.getField(name).str();
}

bool isTimeElement(const BSONElement& e) {
    return e.type() == Date || e.type() == Timestamp;
}

std::string databaseOf(const std::string& ns) {
    const std::size_t dot = ns.find('.');
    const std::string db = dot == std::string::npos ? ns : ns.substr(0, dot);
    // A name of up to 127 bytes passes. "shop.items.x" gives "shop", and a text without a dot is
    // taken whole; the error code tells which of the two was too long.
    massert(dot == std::string::npos ? 10078 : 10088, "nsToDatabase: db too long", db.size() < 128);
    return db;
}

// The documents of "local.sources" in natural order; the caller is in its
// context.
std::vector<BSONObj> scanSources(int errorCode) {
    std::vector<BSONObj> docs;
    std::unique_ptr<Runner> runner = makeCollectionScanRunner(kSourcesNs, 1);
    BSONObj doc;
    Runner::RunnerState state;
    while ((state = runner->getNext(&doc, nullptr)) == Runner::RUNNER_ADVANCED)
        docs.push_back(doc.getOwned());
    // The loop also ends on a runner failure. Without this check a partly read collection would
    // pass for the complete list of sources.
    uassert(errorCode, "Internal error reading from local.sources", state == Runner::RUNNER_EOF);
    return docs;
}

[[noreturn]] void exitAfterSourcesDisagree(int exitCode) {
    sleepReplIntervalSeconds(30);
    dbexit(exitCode);
    // Reached only if dbexit returns; it keeps the noreturn promise.
    std::abort();
}

BSONObj namesDocument(const std::set<std::string>& names) {
    BSONObjBuilder b;
    for (const std::string& name : names)
        b.append(name, true);
    return b.obj();
}

// The inverse of namesDocument: only the field names count, the values are ignored. A missing or
// differently typed element adds nothing, so a source document without the field loads with an
// empty set.
void fieldNamesInto(const BSONElement& e, std::set<std::string>& names) {
    if (e.type() != Object && e.type() != Array)
        return;
    for (BSONObjIterator it(e.embeddedObject()); it.hasMore();)
        names.insert(it.next().fieldName());
}

// The query of the master's oplog from syncedTo, limited to onlyDatabase's
// entries when one is set.
BSONObj oplogQueryFrom(const OpTime& from, const std::string& onlyDatabase) {
    BSONObjBuilder q;
    BSONObjBuilder gte;
    // $gte rather than $gt, so that the first entry returned is the one already applied at
    // syncedTo. checkFirstPulledEntry relies on this to prove that the master's oplog still
    // reaches back that far.
    gte.appendTimestamp("$gte", from.asULL());
    q.append("ts", gte.obj());
    // The pattern is only a prefix: for "shop" it also matches "shopping.items". applyPulledOp
    // compares the exact database name and drops such entries.
    if (!onlyDatabase.empty())
        q.appendRegex("ns", prefixPattern(onlyDatabase));
    return q.obj();
}

std::atomic<int> replApplyBatchSize{1};

class ReplApplyBatchSize final : public ServerParameter {
public:
    ReplApplyBatchSize() : ServerParameter(ServerParameterSet::getGlobal(), "replApplyBatchSize", true, true) {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, replApplyBatchSize.load());
    }
    // An element that is not a number leaves b at 0, which setReplApplyBatchSize refuses. A double
    // is truncated, so 2.9 becomes 2, and NaN becomes 0.
    Status set(const BSONElement& newValue) override {
        int b = 0;
        if (newValue.type() == NumberDouble) {
            // Beyond the range the value is refused anyway; the clamp keeps
            // the conversion defined.
            const double d = newValue.numberDouble();
            b = std::isnan(d) ? 0 : static_cast<int>(std::clamp(d, -1.0, 1024.0));
        } else if (newValue.type() == NumberInt) {
            b = newValue.numberInt();
        } else if (newValue.type() == NumberLong) {
            b = static_cast<int>(static_cast<std::uint32_t>(newValue.numberLong()));
        }
        return setReplApplyBatchSize(b);
    }
    // Reads an optional sign and the leading digits and ignores the rest: "12x" gives 12, while
    // text with no digits gives 0 and is refused. Capping the value at 2^40 keeps a long run of
    // digits from overflowing, and the clamp brings it into int range, still outside the accepted
    // sizes.
    Status setFromString(const std::string& text) override {
        std::size_t i = 0;
        const bool negative = !text.empty() && text[0] == '-';
        if (negative || (!text.empty() && text[0] == '+'))
            ++i;
        long long value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 40);
        return setReplApplyBatchSize(static_cast<int>(std::clamp<long long>(negative ? -value : value, -1, 1024)));
    }
} replApplyBatchSizeParameter;

// Fetches from the master the document an update did not find and inserts
// it here; whether the entry should be applied again.
bool fetchMissingDocument(const std::string& host, const BSONObj& op) {
    // The "o2" of an update entry is its query. Without an _id there the document cannot be looked
    // up on the master, and false tells applyWithRetry to leave the entry as it is.
    const BSONObj query = op.getObjectField("o2");
    const BSONElement id = query.getField("_id");
    const std::string ns = stringField(op, "ns");
    if (id.eoo() || ns.empty())
        return false;
    OplogReader missing;
    BSONObj doc;
    {
        // The caller's lock is given up while the network is used, so the database may change
        // meanwhile. The context for the insert is therefore opened only after the lock is back.
        Lock::TempRelease release;
        if (!missing.connect(host))
            return false;
        doc = missing.findOne(ns, BSONObjBuilder().append(id).obj());
    }
    // The master no longer holds the document either, so there is nothing to insert and no point
    // in repeating the update.
    if (doc.isEmpty())
        return false;
    Client::Context ctx(ns);
    Helpers::upsert(ns, doc);
    return true;
}

}  // namespace

// ---- Checks of what a master sends.

OpTime pulledOpTime(const BSONObj& op) {
    // Splits the 64-bit value into seconds in the high half and the increment in the low half:
    // 0x0000000A00000003 gives 10 seconds, increment 3. A Date and a Timestamp are read alike from
    // their raw eight bytes. An element of another type gives the null time, so callers that must
    // tell the two apart test isTimeElement first.
    const BSONElement ts = op.getField("ts");
    if (!isTimeElement(ts))
        return OpTime();
    const unsigned long long bits = BSONElement::readLittleEndian<unsigned long long>(ts.value());
    return OpTime(static_cast<std::uint32_t>(bits >> 32), static_cast<std::uint32_t>(bits));
}

// Checks the shape of an entry before its fields are used. The kind is the first letter of "op"
// alone, and only "i", "u", "d" and "c" need an "o" document. A missing "ns" passes here and is
// dealt with by applyPulledOp, because a no-op entry does not need one.
Status checkPulledEntry(const BSONObj& op) {
    if (!isTimeElement(op.getField("ts")))
        return Status(ErrorCode::BadValue, "no ts found");
    const BSONElement opType = op.getField("op");
    if (opType.type() != String || opType.str().empty())
        return Status(ErrorCode::BadValue, "\"op\" is not a non-empty string");
    const BSONElement ns = op.getField("ns");
    if (!ns.eoo() && ns.type() != String)
        return Status(ErrorCode::BadValue, "\"ns\" is not a string");
    const char kind = opType.str()[0];
    if (kind == 'i' || kind == 'u' || kind == 'd' || kind == 'c') {
        if (op.getField("o").type() != Object)
            return Status(ErrorCode::BadValue, "\"o\" is not a document");
    }
    if (kind == 'u' && op.getField("o2").type() != Object)
        return Status(ErrorCode::BadValue, "\"o2\" of an update is not a document");
    return Status::OK();
}

// Accepts the reply as a whole or not at all. One bad element refuses the list, so no caller
// clones or drops databases from a partly checked reply.
StatusWith<std::vector<std::pair<std::string, bool>>> parseDatabaseList(const BSONObj& reply) {
    const BSONElement databases = reply.getField("databases");
    if (databases.type() != Array)
        return Status(ErrorCode::BadValue, "\"databases\" is not an array");
    std::vector<std::pair<std::string, bool>> out;
    for (BSONObjIterator it(databases.embeddedObject()); it.hasMore();) {
        const BSONElement entry = it.next();
        if (entry.type() != Object)
            return Status(ErrorCode::BadValue, "an element of \"databases\" is not a document");
        const BSONObj db = entry.embeddedObject();
        const BSONElement name = db.getField("name");
        if (name.type() != String)
            return Status(ErrorCode::BadValue, "a database \"name\" is not a string");
        // The name becomes the name of files in the data directory.
        Status valid = Database::validateDBName(name.str());
        // The explicit length 11 includes the zero byte in the set of refused characters; built
        // from the literal alone, the string would end before it.
        if (valid.isOK() && name.str().find_first_of(std::string("/\\\"$*<>:|?\0", 11)) != std::string::npos)
            valid = Status(ErrorCode::BadValue, "db name has a character that is not allowed");
        if (!valid.isOK())
            return Status(ErrorCode::BadValue, "database name '" + name.str() + "': " + valid.reason());
        const BSONElement empty = db.getField("empty");
        // Only a boolean true counts as empty. A missing or oddly typed "empty" means the database
        // is taken to hold data, so it is cloned rather than skipped.
        out.emplace_back(name.str(), empty.type() == Bool && empty.boolean());
    }
    return out;
}

std::string prefixPattern(const std::string& text) {
    std::string out = "^";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0) {
            // A BSON regular expression is stored as a zero-terminated string, so a zero byte must
            // be written as the two characters \0 or it would cut the pattern short.
            out += "\\0";
            continue;
        }
        // Everything but letters, digits, "_" and bytes from 128 up gets a backslash, so "my-db"
        // becomes "^my\-db". The high bytes stay bare because a backslash between them would split
        // a multi-byte UTF-8 character.
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                           u >= 128;
        if (!plain)
            out += '\\';
        out += c;
    }
    return out;
}

// ---- Sources.

ReplSource::ReplSource() {
    ensureIdentity();
}

ReplSource::ReplSource(const ReplSource& other) = default;

ReplSource::ReplSource(const BSONObj& doc) {
    onlyDatabase = stringField(doc, "only");
    hostName = stringField(doc, "host");
    sourceLabel = stringField(doc, "source");
    uassert(10118, "'host' field not set in sources collection object", !hostName.empty());
    uassert(10119, "only source='main' allowed for now with replication", logicalSourceName() == "main");
    const BSONElement synced = doc.getField("syncedTo");
    if (!synced.eoo()) {
        uassert(10120, "bad sources 'syncedTo' field value", isTimeElement(synced));
        // Renamed to "ts" so that pulledOpTime can decode it just as it decodes an oplog entry.
        // Without "syncedTo" the position stays null, which makes the next pass an initial one.
        syncedTo = pulledOpTime(BSONObjBuilder().appendAs(synced, "ts").obj());
    }
    fieldNamesInto(doc.getField("dbsNextPass"), addDbNextPass);
    fieldNamesInto(doc.getField("incompleteCloneDbs"), incompleteCloneDbs);
    ensureIdentity();
}

int ReplSource::secondsToWait() const {
    if (resumeAt == 0)
        return 0;
    // The difference is read as a signed number, so a moment already past comes out negative and
    // gives 0. With resumeAt 1061, a call at 1058 gives 3 and one at 1070 gives 0.
    const std::int32_t wait = static_cast<std::int32_t>(resumeAt - nowSeconds());
    return wait > 0 ? wait : 0;
}

// Writes what the constructor from a document reads. Empty sets, an empty "only" and a position of
// 0 seconds are left out, so a source reset by forceFullResync loads again with a null position.
BSONObj ReplSource::toDocument() const {
    BSONObjBuilder b;
    b.append("host", hostName);
    b.append("source", logicalSourceName());
    if (!onlyDatabase.empty())
        b.append("only", onlyDatabase);
    if (syncedTo.getSecs() != 0)
        b.appendTimestamp("syncedTo", syncedTo.asULL());
    if (!addDbNextPass.empty())
        b.append("dbsNextPass", namesDocument(addDbNextPass));
    if (!incompleteCloneDbs.empty())
        b.append("incompleteCloneDbs", namesDocument(incompleteCloneDbs));
    return b.obj();
}

// Replaces the whole stored document of this host, or inserts it. It opens only a plain context,
// so the caller must already hold the write lock. The checks after the update confirm that a full
// replacement ran and that it touched one document.
void ReplSource::persist() {
    verify(!hostName.empty());
    const BSONObj doc = toDocument();
    LOG(1) << "Saving repl source: " << doc;
    Client::Context ctx(kSourcesNs);
    const NamespaceString nss(kSourcesNs);
    UpdateLifecycleImpl lifecycle(true, nss);
    UpdateRequest request(nss);
    request.query = BSONObjBuilder().append("host", hostName).obj();
    request.updates = doc;
    request.upsert = true;
    request.lifecycle = &lifecycle;
    OpDebug debug;
    const UpdateResult res = update(request, &debug);
    verify(!res.modifiers);
    verify(res.numMatched == 1);
}

// "local.me" holds one document that names this host, and the handshake sends it to the master.
// When it is missing or names another host, as after the data files were copied to another
// machine, it is replaced by one with a new _id. Takes its own write context.
void ReplSource::ensureIdentity() {
    const std::string myHost = getHostName();
    Client::WriteContext ctx(kMeNs);
    BSONObj me;
    if (!Helpers::getFirstDocument(kMeNs, me) || !me.hasFieldNamed("host") || me.getField("host").String() != myHost) {
        Helpers::emptyCollection(kMeNs);
        BSONObjBuilder b;
        b.appendOID("_id", nullptr, true);
        b.append("host", myHost);
        me = b.obj();
        Helpers::replaceSingleton(kMeNs, me);
    }
    identity = me.getOwned();
}

void ReplSource::loadSources(SourceList& list) {
    Client::Context ctx(kSourcesNs);
    // The old list is kept aside so that addOrReuseSource can carry a source over together with
    // its reader and open cursor.
    SourceList previous;
    previous.swap(list);

    // With --source the command line and the collection must agree: a stored host or "only" that
    // differs ends the process, more than one document is an error, and an empty collection gets a
    // new document from the settings. Without --source, the stored documents alone decide.
    if (!replSettings.source.empty()) {
        const std::vector<BSONObj> docs = scanSources(17065);
        for (const BSONObj& doc : docs) {
            const ReplSource stored(doc);
            if (stored.hostName != replSettings.source) {
                log() << "repl: --source " << replSettings.source << " != " << stored.hostName
                      << " from local.sources collection";
                log() << "repl: for instructions on changing this slave's source, see:";
                log() << "repl: the administration guide, \"Changing a slave's source\"";
                log() << "repl: terminating telvod after 30 seconds";
                exitAfterSourcesDisagree(3);
            }
            if (stored.onlyDatabase != replSettings.only) {
                log() << "--only " << replSettings.only << " != " << stored.onlyDatabase
                      << " from local.sources collection";
                log() << "terminating after 30 seconds";
                exitAfterSourcesDisagree(3);
            }
        }
        uassert(10002, "local.sources collection corrupt?", docs.size() < 2);
        if (docs.empty()) {
            ReplSource fresh;
            fresh.hostName = replSettings.source;
            fresh.onlyDatabase = replSettings.only;
            fresh.persist();
        }
    } else {
        try {
            massert(10384, "--only requires use of --source", replSettings.only.empty());
        } catch (const DBException& e) {
            log() << e.what();
            dbexit(2);
        }
    }

    for (const BSONObj& doc : scanSources(17066)) {
        ReplSource candidate(doc);
        // A source without a position starts at the newest entry of this node's own oplog that is
        // not a no-op, if there is one. The pass then does not count as initial, so it queues no
        // databases for cloning, and the master must still hold exactly that entry.
        if (candidate.syncedTo.isNull()) {
            DBDirectClient local(DirectPrivilege::kInternal);
            if (local.exists(kLocalOplogNs)) {
                Query newest(BSONObjBuilder().append("op", BSONObjBuilder().append("$ne", "n").obj()).obj());
                newest.sort(BSONObjBuilder().append("$natural", -1).obj());
                const BSONObj op = local.findOne(kLocalOplogNs, newest, nullptr, QueryOption_SlaveOk);
                if (!op.isEmpty())
                    candidate.syncedTo = pulledOpTime(op);
            }
        }
        addOrReuseSource(list, candidate, previous);
    }
}

void ReplSource::addOrReuseSource(SourceList& list, const ReplSource& candidate, SourceList& previous) {
    // A source is carried over only when its stored position is set. After a resync cleared the
    // position, the old reader's cursor would continue in the middle of the oplog, so a new object
    // is made. A match is removed from previous so that two stored documents cannot share one
    // object.
    if (!candidate.syncedTo.isNull()) {
        for (auto it = previous.begin(); it != previous.end(); ++it) {
            if (**it == candidate) {
                list.push_back(*it);
                previous.erase(it);
                return;
            }
        }
    }
    list.push_back(std::make_shared<ReplSource>(candidate));
}

// ---- One pass over one source.

int ReplSource::runPass(int& nApplied) {
    // The waiting time and the clone count belong to one pass. A left-over clone count would defer
    // every database and none would ever be cloned.
    resumeAt = 0;
    if (!serverGlobalParams.quiet) {
        LogstreamBuilder line = log();
        line << "repl: syncing from ";
        if (logicalSourceName() != "main")
            line << "source:" << logicalSourceName() << ' ';
        line << "host:" << hostName;
    }
    clonesThisPass = 0;
    if ((hostName == "localhost" || hostName == "127.0.0.1") && serverGlobalParams.port == 27017) {
        log() << "repl:   can't sync from self (localhost). sources configuration may be wrong.";
        sleepReplIntervalSeconds(5);
        return -1;
    }
    // -1 tells _replMain to reset the connection and advise a three-second sleep.
    if (!reader->connectAndHandshake(hostName, identity)) {
        LOG(4) << "repl:  can't connect to sync source";
        return -1;
    }
    return sync_pullOpLog(nApplied);
}

// Asks the connected master for its databases. The caller passes the code to raise, so the error
// tells which step needed the list. Callers that hold a lock release it around this call, since it
// waits on the network.
std::vector<std::pair<std::string, bool>> ReplSource::masterDatabases(int code) {
    BSONObj info;
    const bool ok = reader->conn()->runCommand("admin", BSONObjBuilder().append("listDatabases", 1).obj(), info);
    massert(code, "Unable to get database list", ok);
    StatusWith<std::vector<std::pair<std::string, bool>>> parsed = parseDatabaseList(info);
    if (!parsed.isOK()) {
        log() << "repl: bad listDatabases reply from " << hostName << ": " << parsed.getStatus().reason();
        massertFailed(code, "Unable to get database list: bad reply from " + hostName + ": " +
                                parsed.getStatus().reason());
    }
    return parsed.getValue();
}

void ReplSource::positionAtRemoteTail() {
    const BSONObj query =
        onlyDatabase.empty() ? BSONObj() : BSONObjBuilder().appendRegex("ns", prefixPattern(onlyDatabase)).obj();
    // The position is read before the list of databases. A database created between the two reads
    // is then in the list, in the entries after the position, or in both. In the other order it
    // could be in neither.
    const BSONObj newest = reader->getLastOp(remoteOplogNamespace(), query);
    if (!newest.isEmpty()) {
        massert(10386, "non Date ts found: " + newest.toString(), isTimeElement(newest.getField("ts")));
        syncedTo = pulledOpTime(newest);
    }
    // Queues each non-empty database except "local" for cloning, because entries from the tail on
    // cannot rebuild data written earlier. sync_pullOpLog works the queue off, one clone a pass.
    for (const auto& [name, empty] : masterDatabases(10389)) {
        if (empty || name == "local" || (!onlyDatabase.empty() && onlyDatabase != name))
            continue;
        LOG(2) << "adding to 'addDbNextPass': " << name;
        addDbNextPass.insert(name);
    }
    Lock::GlobalWrite lk;
    persist();
}

// Returns only when the reply carries no "$err"; otherwise it throws. The exception ends this pass
// without recording a halt, so a later pass tries again.
void ReplSource::throwOnErrorReply(const BSONObj& reply) {
    const std::string err = stringField(reply, "$err");
    if (err.empty())
        return;
    const BSONElement code = reply.getField("code");
    if (code.isNumber() && code.numberInt() == 13051) {
        log() << "trying to slave off of a non-master\n";
        massertFailed(13344, "trying to slave off of a non-master");
    }
    log() << "repl: $err reading remote oplog: " << err << " (from " << hostName << ")\n";
    massertFailed(10390, "got $err reading remote oplog");
}

void ReplSource::haltOnBadEntry(const BSONObj& op, const std::string& reason, const std::string& detail) {
    log() << "repl: halting replication from " << hostName << ": " << detail << ": " << op;
    // Recorded before the throw: SyncException only ends the pass, while the recorded reason is
    // what makes replMain refuse to start another.
    setReplAllDead(reason);
    throw SyncException();
}

namespace {

// What a pass checks of each entry of the apply loop before applying it;
// it halts replication from the source for an entry it cannot apply.
using PulledEntryCheck = std::function<void(const BSONObj& op)>;

// The first entry of a pass, whose "ts" is known to be a time: the newest
// time taken so far, or the null time when the entry was put back for the
// apply loop. A master that no longer holds the entry at syncedTo halts
// replication.
OpTime checkFirstPulledEntry(ReplSource& source, const BSONObj& op, bool tailing, bool initial) {
    OpTime nextOpTime = pulledOpTime(op);
    const OpTime& syncedTo = source.syncedTo;
    LOG(2) << "repl: first op time received: " << nextOpTime.toString() << '\n';
    if (initial) {
        LOG(1) << "repl:   initial run\n";
    }
    if (tailing) {
        // A kept cursor has already moved past syncedTo, so its next entry must be strictly newer.
        // It has not been applied yet, hence it is put back, and the null time returned lets the
        // apply loop accept any time first.
        if (!(syncedTo < nextOpTime)) {
            log() << "repl ASSERTION failed : syncedTo < nextOpTime";
            log() << "repl syncTo:     " << syncedTo.toStringWithTime();
            log() << "repl nextOpTime: " << nextOpTime.toStringWithTime();
            verify(false);
        }
        source.reader->putBack(op);
        nextOpTime = OpTime();
    } else if (syncedTo.isNull()) {
        // Positioning found no entry of this source (an empty oplog, or
        // none yet of the one database): every entry the query returns
        // was written since, so none can be missing, and the first one
        // is applied like the rest. Judging it too stale would halt for
        // good a slave started before its --only database existed.
        source.reader->putBack(op);
        nextOpTime = OpTime();
    } else if (nextOpTime != syncedTo) {
        // A fresh query must begin with the entry at syncedTo. If syncedTo is 100:3 and the first
        // entry is 250:1, the entries between them are gone from the master's oplog, and
        // continuing would lose them without notice.
        log() << "repl:   nextOpTime " << nextOpTime.toStringWithTime() << ' '
              << (nextOpTime < syncedTo ? "<??" : ">") << " syncedTo " << syncedTo.toStringWithTime() << '\n'
              << "repl:   time diff: "
              << (static_cast<long long>(nextOpTime.getSecs()) - static_cast<long long>(syncedTo.getSecs()))
              << "sec\n"
              << "repl:   tailing: 0\n"
              << "repl:   data too stale, halting replication";
        setReplAllDead("data too stale halted replication");
        if (syncedTo < nextOpTime)
            throw SyncException();
        // Reached only when the entry is older than syncedTo, which the $gte in the query should
        // rule out, so this check fails and reports it.
        verify(syncedTo < nextOpTime);
    }
    // Otherwise op is the entry already applied at syncedTo.
    return nextOpTime;
}

// Saves the position every 16th entry when enough was applied since the
// last save.
void checkpointIfDue(ReplSource& source, const OpTime& nextOpTime, int& applied, std::uint32_t& lastSave) {
    // Called before a batch is taken, so nextOpTime is the time of the last applied entry and
    // everything up to it is done. The tick keeps the clock and lock work off most calls.
    if (++checkpointTick % 16 != 0)
        return;
    ++checkpointTick;
    // Saves after more than 100000 entries or more than 60 seconds. A restart then repeats at most
    // the work since the last save.
    if (applied > 0 && (applied > 100000 || nowSeconds() - lastSave > 60)) {
        Lock::GlobalWrite lk;
        source.syncedTo = nextOpTime;
        source.persist();
        log() << "repl:   checkpoint applied " << applied << " operations";
        log() << "repl:   syncedTo: " << source.syncedTo.toStringWithTime();
        lastSave = nowSeconds();
        // Counting starts again here, so the number the pass reports at its end covers only the
        // entries after the last checkpoint.
        applied = 0;
    }
}

// Applies one batch of entries from op on, under one global write lock
// unless the batch size is 1. True when the slave delay ended the pass: the
// entry is put back and the position before it saved.
bool applyPulledBatch(ReplSource& source, BSONObj op, const PulledEntryCheck& checkEntry, OpTime& nextOpTime,
                      int& applied) {
    const int batchSize = replApplyBatchSizeValue();
    const bool justOne = batchSize == 1;
    std::unique_ptr<Lock::GlobalWrite> batchLock;
    // With a batch size of 1, applyPulledOp takes the lock for each entry itself. A larger batch
    // holds one lock across all its entries and tells applyPulledOp so.
    if (!justOne)
        batchLock = std::make_unique<Lock::GlobalWrite>();
    for (int inBatch = 0;;) {
        checkEntry(op);

        const OpTime last = nextOpTime;
        nextOpTime = pulledOpTime(op);
        // Times must rise strictly. If 100:3 was the last one and 100:3 or 100:2 follows, applying
        // it would repeat or reorder changes, so replication halts. The null time left by a
        // put-back entry is below every real time and lets the first one through.
        if (!(last < nextOpTime)) {
            log() << "sync error: last applied optime at slave >= nextOpTime from master";
            log() << " last:       " << last.toStringWithTime();
            log() << " nextOpTime: " << nextOpTime.toStringWithTime();
            log() << " halting replication";
            setReplAllDead("sync error last >= nextOpTime");
            uassertFailed(10123, "replication error last applied optime at slave >= nextOpTime from master");
        }

        // With a delay of 60, an entry of second 1000 is held until the clock reads 1060. At 1030
        // the pass ends and sets resumeAt to 1061, one second beyond the limit.
        if (replSettings.slavedelay != 0 &&
            nowSeconds() < nextOpTime.getSecs() + static_cast<std::uint32_t>(replSettings.slavedelay)) {
            // The lock below is taken here, so no batch lock may be held already.
            // setReplApplyBatchSize refuses sizes above 1 while a delay is set.
            verify(justOne);
            source.reader->putBack(op);
            source.resumeAt = nextOpTime.getSecs() + replSettings.slavedelay + 1;
            Lock::GlobalWrite lk;
            if (applied > 0) {
                // The position of the entry before the delayed one: nextOpTime already names the
                // entry put back, and saving that would skip it. With nothing applied since the
                // last save, the stored position still holds.
                source.syncedTo = last;
                source.persist();
            }
            log() << "repl:   applied " << applied << " operations";
            log() << "repl:   syncedTo: " << source.syncedTo.toStringWithTime();
            log() << "waiting until: " << source.resumeAt << " to continue";
            return true;
        }

        source.applyPulledOp(op, !justOne);
        ++applied;
        // A batch also ends where the reply already received ends. Fetching the next reply here
        // would wait on the network while the batch lock is held.
        if (++inBatch >= batchSize || !source.reader->moreInCurrentBatch())
            break;
        op = source.reader->next();
        // The batch lock stays held between entries, so this is the point within a batch where the
        // journal can commit what has been written so far.
        getDur().commitIfNeeded();
    }
    return false;
}

// The apply loop: batches while the master sends entries and no database
// waits for its clone. True when the slave delay ended it; otherwise it
// ends holding endLock, the global write lock.
bool applyPulledEntries(ReplSource& source, const PulledEntryCheck& checkEntry, OpTime& nextOpTime, int& applied,
                        std::unique_ptr<Lock::GlobalWrite>& endLock) {
    std::uint32_t lastSave = nowSeconds();
    while (true) {
        // A waiting clone ends the loop once something was applied, since the next pass begins
        // with that clone. Requiring progress keeps a series of passes from cloning without ever
        // moving the position.
        const bool pending = !source.addDbNextPass.empty() && applied > 0;
        if (!pending && source.reader->more()) {
            checkpointIfDue(source, nextOpTime, applied, lastSave);
            if (applyPulledBatch(source, source.reader->next(), checkEntry, nextOpTime, applied))
                return true;
            continue;
        }

        // The lock is taken first and then released for one more look at the master, because more
        // can wait on the network. If nothing came, the lock is held again on return, and the
        // caller saves the final position under it.
        endLock = std::make_unique<Lock::GlobalWrite>();
        bool arrived = false;
        {
            Lock::TempRelease release;
            arrived = !pending && source.reader->more();
        }
        if (!arrived)
            return false;
        endLock.reset();
    }
}

}  // namespace

// One pass over the connected source. Returns -1 when no cursor could be opened, 0 when the next
// pass may start without a sleep because the cursor itself waits for data, and 1 otherwise.
// nApplied is set only when the apply loop ran.
int ReplSource::sync_pullOpLog(int& nApplied) {
    int okResultCode = 1;
    const std::string ns = remoteOplogNamespace();
    LOG(2) << "repl: sync_pullOpLog " << ns << " syncedTo:" << syncedTo.toStringWithTime() << '\n';

    bool tailing = true;
    reader->discardDeadCursor();
    // Kept before positionAtRemoteTail changes syncedTo, since the first-entry check still wants
    // to know that this is an initial run.
    const bool initial = syncedTo.isNull();
    if (!reader->haveCursor() || initial) {
        if (initial)
            positionAtRemoteTail();
        // A new query starts with the entry at syncedTo itself, unlike a kept cursor, which is
        // past it. The tailing flag carries this difference to the checks below.
        reader->tailingQuery(ns, oplogQueryFrom(syncedTo, onlyDatabase));
        tailing = false;
    } else {
        LOG(2) << "repl: tailing=true\n";
    }

    if (!reader->haveCursor()) {
        log() << "repl: dbclient::query returns null (conn closed?)";
        reader->resetConnection();
        return -1;
    }

    // Starts the first waiting clone with a made-up entry. For "shop" it is {ns: "shop.", op:
    // "db"}, from which applyPulledOp takes the database "shop". It runs before any real entry is
    // read, so a quiet master does not hold the clone back.
    if (!addDbNextPass.empty()) {
        BSONObjBuilder b;
        b.append("ns", *addDbNextPass.begin() + '.');
        b.append("op", "db");
        applyPulledOp(b.obj(), false);
    }

    if (!reader->more()) {
        if (tailing) {
            LOG(2) << "repl: tailing & no new activity\n";
            okResultCode = reader->awaitCapable() ? 0 : 1;
        } else {
            log() << "repl:   " << ns << " oplog is empty";
        }
        Lock::GlobalWrite lk;
        // The position did not move, but positioning or the clone above may have changed the sets
        // of waiting databases.
        persist();
        return okResultCode;
    }

    OpTime nextOpTime;
    {
        const BSONObj op = reader->next();
        if (!isTimeElement(op.getField("ts"))) {
            // Asked first because an error reply also has no "ts"; it throws with the master's own
            // message, and only a truly malformed object gets past it.
            throwOnErrorReply(op);
            log() << "repl: bad object read from remote oplog: " << op << '\n';
            massertFailed(10391, "repl: bad object read from remote oplog");
        }
        nextOpTime = checkFirstPulledEntry(*this, op, tailing, initial);
    }

    const PulledEntryCheck checkEntry = [this](const BSONObj& op) {
        const Status valid = checkPulledEntry(op);
        if (!isTimeElement(op.getField("ts"))) {
            // The master's error in place of an entry (its cursor died, as
            // when its oplog rolled over): the pass ends and the next one
            // queries again from syncedTo.
            throwOnErrorReply(op);
            log() << "sync error: problem querying remote oplog record";
            log() << "op: " << op;
            log() << "halting replication";
            haltOnBadEntry(op, "sync error: no ts found querying remote oplog record", valid.reason());
        }
        if (!valid.isOK())
            haltOnBadEntry(op, "bad object in oplog", valid.reason());
    };
    int applied = 0;
    std::unique_ptr<Lock::GlobalWrite> endLock;
    // The slave delay has already saved the position. nextOpTime names the entry put back here,
    // not an applied one, so the assignment below must not run.
    if (applyPulledEntries(*this, checkEntry, nextOpTime, applied, endLock)) {
        nApplied = applied;
        return okResultCode;
    }

    okResultCode = reader->awaitCapable() && tailing ? 0 : 1;
    // Null when the first entry was put back and nothing was applied after it; the old position
    // then stays. The save needs the write lock, which endLock still holds.
    if (!nextOpTime.isNull())
        syncedTo = nextOpTime;
    persist();
    log() << "repl:   applied " << applied << " operations";
    nApplied = applied;
    log() << "repl:  end sync_pullOpLog syncedTo: " << syncedTo.toStringWithTime();
    return okResultCode;
}

// Applies one entry, ignores it, or turns it into a clone of its database. Entries ignored here
// still count as done for the caller and move the position forward. The checks that need no data
// come before the lock. With alreadyLocked the caller holds the global write lock for the whole
// batch.
void ReplSource::applyPulledOp(const BSONObj& op, bool alreadyLocked) {
    LOG(6) << "processing op: " << op;
    const std::string opType = stringField(op, "op");
    if (!opType.empty() && opType[0] == 'n')
        return;

    const std::string ns = stringField(op, "ns");
    const std::string db = databaseOf(ns);
    // An empty database name marks an entry that can be passed over, whereas no namespace at all
    // means the oplog cannot be trusted and halts replication.
    if (!ns.empty() && ns[0] == '.') {
        log() << "skipping bad op in oplog: " << op;
        return;
    }
    if (ns.empty()) {
        log() << "halting replication, bad op in oplog:\n  " << op;
        setReplAllDead("bad object in oplog");
        throw SyncException();
    }
    if (!onlyDatabase.empty() && onlyDatabase != db)
        return;

    // Reading the documents in before the lock is taken shortens the time it is held. Under a
    // batch lock that gain is gone, so the step is left out.
    if (!alreadyLocked && replSettings.pretouch.load() != 0)
        pretouchStep(op, *this);

    std::unique_ptr<Lock::GlobalWrite> lk;
    if (!alreadyLocked)
        lk = std::make_unique<Lock::GlobalWrite>();

    // Asked again under the lock, because a halt may have been recorded since the pass began.
    if (const std::optional<std::string> dead = replAllDead()) {
        log() << "replAllDead, throwing SyncException: " << *dead;
        throw SyncException();
    }
    if (!checkCaseConflicts(op, ns, db))
        return;

    {
        // A "db" entry names no collection; its context is the database's.
        Client::Context ctx(ns.back() == '.' ? db : ns);
        cc().curop()->reset();
        const bool empty = !ctx.db()->namespaceIndex().allocated();
        const bool incomplete = incompleteCloneDbs.count(db) != 0;
        LOG(6) << "ns: " << ns << ", justCreated: " << ctx.justCreated() << ", empty: " << empty
               << ", incompleteClone: " << incomplete;
        // Commands on "admin" are run even if that database is new or empty here; they do not
        // start a clone of it.
        if (db == "admin" && !opType.empty() && opType[0] == 'c') {
            applyWithRetry(op);
            return;
        }
        // A database that has just been created, has no namespaces or was left half cloned cannot
        // take single changes. It falls through to a clone, which copies the current state and so
        // includes what this entry did.
        if (!ctx.justCreated() && !empty && !incomplete) {
            applyWithRetry(op);
            addDbNextPass.erase(db);
            return;
        }
    }
    // Called after the context has closed, because cloning drops the very database that context
    // was open on.
    cloneOrDefer(db);
}

void ReplSource::applyWithRetry(const BSONObj& op) {
    // A failed entry halts replication here, before syncedTo can pass it:
    // counting it as applied would leave the slave silently different from
    // its master.
    std::string failure;
    try {
        // A true result stands for an update that did not find its document. The document is
        // fetched from the master and the entry applied once more; a second miss raises 15914,
        // which is caught below and halts like any other failure.
        if (replicationFace().applyOperation(op, true, false)) {
            if (fetchMissingDocument(hostName, op) && replicationFace().applyOperation(op, true, false))
                uassertFailed(15914, "Failure retrying initial sync update");
        }
        return;
    } catch (const UserException& e) {
        log() << "sync: caught user assertion " << e.toString() << " while applying op: " << op;
        failure = e.toString();
    } catch (const DBException& e) {
        log() << "sync: caught db exception " << e.toString() << " while applying op: " << op;
        failure = e.toString();
    }
    setReplAllDead("sync error: failed to apply the entry of " + pulledOpTime(op).toString() + " on " +
                   stringField(op, "ns") + " from " + hostName + ": " + failure);
    log() << "repl: halting replication: " << *replAllDead();
    throw SyncException();
}

// ---- Cloning and resync.

void ReplSource::cloneOrDefer(const std::string& db) {
    // Copies the database now, or queues it when this pass has already cloned one. If entries for
    // two new databases "a" and "b" arrive in one pass, "a" is cloned at once and "b" waits in
    // addDbNextPass. Both stay marked incomplete until their clone is done, so their entries are
    // not applied to missing data.
    const bool wasIncomplete = incompleteCloneDbs.count(db) != 0;
    incompleteCloneDbs.insert(db);
    if (clonesThisPass != 0) {
        addDbNextPass.insert(db);
    } else {
        if (wasIncomplete)
            log() << "An earlier initial clone of '" << db << "' did not complete, now resyncing.";
        // The incomplete mark is on disk before the first document is copied. If the server stops
        // or the clone throws, the mark is found again and the database is cloned from the start.
        persist();
        ++clonesThisPass;
        cloneDatabase(db);
        addDbNextPass.erase(db);
        incompleteCloneDbs.erase(db);
    }
    persist();
}

void dropForResync(const std::string& db) {
    log() << "resync: dropping database " << db;
    Client::Context ctx(db);
    dropDatabase(db);
}

void ReplSource::cloneDatabase(const std::string& dbName) {
    const std::string db = dbName;  // the caller's name may live in the database dropped here
    dropForResync(db);
    bool ok = false;
    std::string errmsg;
    int errCode = 0;
    {
        // The context lasts for the clone only; the second drop further down opens its own after
        // this one has closed.
        Client::Context ctx(db);
        log() << "resync: cloning database " << db << " to get an initial copy";
        ClonerOptions options;
        options.fromDatabase = db;
        options.logToOplog = false;
        options.slaveOk = true;
        options.snapshot = true;
        options.allowYield = true;
        options.allowInterrupt = false;
        options.cloneData = true;
        options.cloneIndexes = true;
        // The pass reads through a connection authenticated here as the
        // internal user: the master is this slave's configured source.
        Cloner cloner;
        auto connection = std::make_unique<DBClientConnection>(false, nullptr, 0);
        {
            // Connecting and authenticating wait on the network, so the global write lock the
            // caller holds is given up meanwhile. On failure the connection is dropped and ok
            // stays false.
            Lock::TempRelease release;
            std::string connectError;
            if (!connection->connect(HostAndPort(hostName), connectError) ||
                !authenticateForReplication(connection.get())) {
                errmsg = connectError.empty() ? "cannot authenticate to " + hostName : connectError;
                connection.reset();
            }
        }
        if (connection) {
            cloner.adoptConnection(std::move(connection));
            try {
                ok = cloner.cloneDatabase(ctx, hostName, options, nullptr, errmsg, &errCode);
            } catch (const DBException& e) {
                // A name conflict can come back as an error code or as an exception; both are
                // brought to the same errCode here. Any other exception goes to the caller and
                // leaves the incomplete mark in place.
                if (e.getCode() != 13297)
                    throw;
                errCode = 13297;
                errmsg = e.what();
            }
        }
    }
    if (!ok) {
        if (errCode == 13297) {
            // A conflict counts as finished: the partial copy is removed and the normal return
            // lets cloneOrDefer clear the marks. Throwing instead would make each later pass fail
            // on the same name.
            dropForResync(db);
            log() << "resync: database " << db << " not valid on the master due to a name conflict, dropping.";
            return;
        }
        log() << "resync of " << db << " from " << hostName << " failed " << errmsg;
        throw SyncException();
    }
    log() << "resync: done with initial clone for db: " << db;
}

// Decides whether an entry may be applied when database names differ only in case. The local tests
// come first, so the master is asked only for a name that is not loaded, not ignored and clashes
// with one here. False means the entry is skipped.
bool ReplSource::checkCaseConflicts(const BSONObj& op, const std::string& ns, const std::string& db) {
    if (globalDatabaseHolder().isLoaded(ns, storageGlobalParams.dbpath))
        return true;
    const OpTime entryTime = pulledOpTime(op);
    if (isTimeElement(op.getField("ts")) && ignoredDatabases().isIgnoredAt(db, entryTime))
        return false;
    if (Database::duplicateUncasedName(false, db, storageGlobalParams.dbpath).empty())
        return true;

    OpTime lastTime;
    bool ok = false;
    {
        Lock::TempRelease release;
        // Read before the list of databases, so the list is at least as new as lastTime. An entry
        // up to lastTime for a name missing from the list therefore belongs to a database that has
        // been dropped since.
        const BSONObj newest = reader->getLastOp(remoteOplogNamespace());
        if (!newest.isEmpty()) {
            massert(14032, "Invalid 'ts' in remote log", isTimeElement(newest.getField("ts")));
            lastTime = pulledOpTime(newest);
        }
        for (const auto& entry : masterDatabases(14033)) {
            const std::string& name = entry.first;
            // If an entry for "shop" arrives while "Shop" exists here, a master listing just
            // "shop" means the local "Shop" is outdated. A master listing "Shop", or neither of
            // them, means the entry is outdated.
            if (name.size() != db.size() ||
                !std::equal(name.begin(), name.end(), db.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                continue;
            if (name != db) {
                ok = false;
                break;
            }
            ok = true;
        }
    }

    if (!ok) {
        ignoredDatabases().ignoreUntil(db, lastTime);
        incompleteCloneDbs.erase(db);
        addDbNextPass.erase(db);
        return false;
    }

    std::set<std::string> duplicates;
    Database::duplicateUncasedName(false, db, storageGlobalParams.dbpath, &duplicates);
    // The entry's spelling won, so the other spellings are dropped here. Their remaining entries
    // up to lastTime are ignored, or the next one would create the old name again.
    for (const std::string& name : duplicates) {
        ignoredDatabases().ignoreUntil(name, lastTime);
        incompleteCloneDbs.erase(name);
        addDbNextPass.erase(name);
        Client::Context ctx(name);
        dropDatabase(name);
    }
    massert(14034, "Duplicate database names present after attempting to delete duplicates",
            Database::duplicateUncasedName(false, db, storageGlobalParams.dbpath).empty());
    return true;
}

void IgnoredDatabases::ignoreUntil(const std::string& db, const OpTime& t) {
    OpTime& stored = _ignored[db];
    // The limit only moves up, so a call with an older time cannot bring ignored entries back.
    if (stored < t)
        stored = t;
}

bool IgnoredDatabases::isIgnoredAt(const std::string& db, const OpTime& t) {
    const auto it = _ignored.find(db);
    if (it == _ignored.end() || it->second.isNull())
        return false;
    // The limit itself is included. With a limit of 200:1, entries up to 200:1 are ignored; the
    // first later one removes the record, since the name is in use again from there on.
    if (it->second >= t)
        return true;
    _ignored.erase(it);
    return false;
}

IgnoredDatabases& ignoredDatabases() {
    static IgnoredDatabases ignored;
    return ignored;
}

void ReplSource::forceFullResync() {
    std::vector<std::pair<std::string, bool>> databases;
    {
        // Both network steps come before the first drop, so a master that cannot be reached or
        // sends a bad list leaves the local data as it was. The caller must hold the lock released
        // here.
        Lock::TempRelease release;
        if (!reader->connectAndHandshake(hostName, identity))
            massertFailedNoTrace(14051, "unable to connect to resync");
        databases = masterDatabases(10385);
    }
    for (const auto& [name, empty] : databases) {
        if (!empty && name != "local" && (onlyDatabase.empty() || onlyDatabase == name))
            dropForResync(name);
    }
    // With a null position the next pass counts as initial: it starts at the master's tail and
    // queues the databases for cloning anew.
    syncedTo = OpTime();
    addDbNextPass.clear();
    persist();
}

void resyncAllSources(const std::string& requester) {
    if (!replAllDead())
        return;
    ReplSource::SourceList sources;
    ReplSource::loadSources(sources);
    for (const std::shared_ptr<ReplSource>& source : sources) {
        log() << requester << " forcing resync from " << source->hostName;
        source->forceFullResync();
    }
    // Reached only when every source was reset. An exception on the way keeps the halt, so
    // replication does not resume on partly dropped data.
    clearReplAllDead();
}

bool autoResyncIfDue(const std::string& requester) {
    const long long now = nowSeconds();
    // More than 600 seconds must have passed: after a resync at 1000, 1600 is too early and 1601
    // is due. The time is noted after the resync, so one that throws does not start the waiting
    // period.
    if (now - lastAutoResync <= 600)
        return false;
    resyncAllSources(requester);
    lastAutoResync = now;
    return true;
}

// ---- The slave's loop.

int _replMain(ReplSource::SourceList& sources, int& nApplied) {
    {
        Lock::GlobalWrite lk;
        // The collection is read again for each pass, so a changed source takes effect without a
        // restart. startMasterSlaveReplication may be waiting for fastsync to be cleared, which
        // happens only after the sources are loaded.
        ReplSource::loadSources(sources);
        replSettings.fastsync = false;
    }
    if (sources.empty()) {
        log() << "no source given, add a master to local.sources to start replication";
        return 20;
    }
    // The seconds to sleep before the next pass. Each source that returns overwrites it, so the
    // last one decides; a source that throws leaves the value from before.
    int advice = 1;
    for (const std::shared_ptr<ReplSource>& source : sources) {
        int r = -1;
        try {
            r = source->runPass(nApplied);
            if (r < 0)
                advice = 3;
            else if (source->hasDeferredDatabases())
                advice = 0;
            else if (const int wait = source->secondsToWait())
                advice = wait;
            else
                advice = r;
        } catch (const SyncException&) {
            log() << "caught SyncException";
            // The sources after this one are not run in this pass, as the halt applies to all of
            // them.
            return 10;
        } catch (const AssertionException& e) {
            if (e.isSevere()) {
                log() << "replMain AssertionException " << e.what();
                return 60;
            }
            log() << "repl: AssertionException " << e.what();
        } catch (const DBException& e) {
            log() << "repl: DBException " << e.toString();
        } catch (const std::exception& e) {
            log() << "repl: std::exception " << e.what();
        } catch (...) {
            log() << "unexpected exception during replication.  replication will halt";
            setReplAllDead("caught unexpected exception during replication");
        }
        // r is still -1 after an exception or a failed connection. The cursor's state is then
        // unknown, and a new connection forces a fresh query from syncedTo, which checks the
        // position again.
        if (r < 0)
            source->reader->resetConnection();
    }
    return advice;
}

void replMain() {
    ReplSource::SourceList sources;
    while (!inShutdown()) {
        {
            Lock::GlobalWrite lk;
            if (const std::optional<std::string> dead = replAllDead()) {
                // While halted, the loop goes on only if an automatic resync is enabled and due.
                // Otherwise the return leads to the five-second sleep in replSlaveThread, which
                // then calls in again.
                if (!replSettings.autoresync || !autoResyncIfDue("auto")) {
                    log() << "all sources dead: " << *replAllDead() << ", sleeping for 5 seconds";
                    return;
                }
            }
            verify(syncing == 0);
            syncing = 1;
        }
        int s = 0;
        try {
            int n = 0;
            s = _replMain(sources, n);
            // Turns the advice into a sleep: nothing applied gives two seconds, 1 to 100 entries
            // keep one second, and more than 100 pause 75 milliseconds and go straight on, as
            // there is probably more to fetch.
            if (s == 1 && n == 0) {
                s = 2;
            } else if (s == 1 && n > 100) {
                sleepFor(std::chrono::milliseconds(75));
                s = 0;
            }
        } catch (...) {
            log() << "caught exception in _replMain";
            s = 4;
        }
        {
            Lock::GlobalWrite lk;
            verify(syncing == 1);
            syncing = 0;
        }
        // Replaces any other sleep, including 0, so a waiting thread gets its gap even when the
        // slave is busy catching up.
        if (pauseAfterPassRequested.exchange(false))
            s = 1;
        if (s != 0) {
            if (!serverGlobalParams.quiet)
                log() << "repl: sleep " << s << " sec before next pass";
            sleepReplIntervalSeconds(s);
        }
    }
}

void replSlaveThread() {
    sleepReplIntervalSeconds(1);
    Client::initThread("replslave");
    {
        // The rights are granted once for the thread, before the first pass reads or writes a
        // collection.
        Lock::GlobalWrite lk;
        cc().getAuthorizationSession()->grantInternalAuthorization();
    }
    while (!inShutdown()) {
        try {
            replMain();
            // replMain has returned because of a halt or a shutdown. Exceptions from it, such as a
            // failed resync, wait five minutes instead.
            sleepReplIntervalSeconds(5);
        } catch (const AssertionException&) {
            log() << "Assertion in replSlaveThread(): sleeping 5 minutes before retry";
            sleepReplIntervalSeconds(300);
        } catch (const DBException& e) {
            log() << "exception in replSlaveThread(): " << e.what() << ", sleeping 5 minutes before retry";
            sleepReplIntervalSeconds(300);
        } catch (...) {
            log() << "error in replSlaveThread(): sleeping 5 minutes before retry";
            sleepReplIntervalSeconds(300);
        }
    }
}

// Called with a lock held. replMain needs the global write lock to set syncing back to 0, so the
// lock is released in each round; otherwise the pass could not end. On a true result the lock is
// held again and no new pass can begin under it.
bool waitForSyncToFinish(std::string& errmsg) {
    const Timer timer;
    while (syncing.load() != 0 && timer.millis() <= replInterval(std::chrono::milliseconds(30000)).count()) {
        Lock::TempRelease release;
        pauseAfterPassRequested = true;
        sleepmillis(1);
    }
    if (syncing.load() != 0) {
        errmsg = "timeout waiting for sync() to finish";
        return false;
    }
    return true;
}

// ---- The master thread, pretouch and the batch size.

void replMasterThread() {
    sleepReplIntervalSeconds(4);
    Client::initThread("replmaster");
    int wait = 10;
    while (!inShutdown()) {
        sleepReplIntervalSeconds(wait);
        // Tries for the lock instead of waiting without limit, so a busy server is not held up by
        // a keepalive. After a miss the next try comes in one second rather than ten.
        const GlobalWriteTry lk(1);
        if (lk.got()) {
            wait = 10;
            cc().getAuthorizationSession()->grantInternalAuthorization();
            try {
                logKeepalive();
            } catch (...) {
                log() << "caught exception in replMasterThread()";
            }
        } else {
            LOG(5) << "couldn't logKeepalive";
            wait = 1;
        }
    }
}

// With a setting of 1, reads in the document of this entry only. With more, it looks ahead: for
// 10, the next 10 entries are split into the ranges 0-3, 4-7 and 8-9 for the pool. The following
// 10 calls then just count down, since their documents have been read.
void pretouchStep(const BSONObj& op, ReplSource& source) {
    const int p = replSettings.pretouch.load();
    if (p <= 1) {
        pretouchOperation(op);
        return;
    }
    verify(countdown >= 0);
    if (countdown > 0) {
        --countdown;
        return;
    }
    if (!source.pretouchPool)
        source.pretouchPool = std::make_shared<threadpool::ThreadPool>(std::max(1, std::min(p, 8)));
    std::vector<BSONObj> coming;
    source.reader->peek(coming, p);
    for (std::size_t first = 0; first < coming.size(); first += 4) {
        // The last index is included, matching pretouchN. The subtraction cannot wrap, because the
        // loop body runs only when coming has entries.
        const std::size_t last = std::min(first + 3, coming.size() - 1);
        source.pretouchPool->schedule([coming, first, last] { pretouchN(coming, first, last); });
    }
    pretouchOperation(op);
    // The workers hold the global read lock, so they must finish before the caller goes on to take
    // the write lock.
    source.pretouchPool->join();
    countdown = static_cast<int>(coming.size());
}

namespace {

// The document an insert or update entry will change, or the empty one.
BSONObj touchedDocument(const BSONObj& op) {
    // An insert carries the document in "o", while an update names its target in "o2". Other kinds
    // give an empty document, which has no _id, so the callers skip them.
    const std::string opType = stringField(op, "op");
    if (opType.empty() || (opType[0] != 'i' && opType[0] != 'u'))
        return BSONObj();
    return op.getObjectField(opType[0] == 'i' ? "o" : "o2");
}

void touchById(const std::string& ns, const BSONElement& id) {
    BSONObj result;
    if (Helpers::findById(cc(), ns, BSONObjBuilder().append(id).obj(), result))
        (void)result.objsize();
}

}  // namespace

void pretouchOperation(const BSONObj& op) {
    // Under a write lock the entry is about to be applied anyway, and opening a read context would
    // gain nothing.
    if (Lock::isWriteLocked())
        return;
    const BSONObj doc = touchedDocument(op);
    const BSONElement id = doc.getField("_id");
    const std::string ns = stringField(op, "ns");
    if (id.eoo() || ns.empty())
        return;
    try {
        Client::ReadContext ctx(ns);
        touchById(ns, id);
    } catch (const DBException&) {
        // Reading ahead only warms memory. A failure here changes no data, and a real problem
        // shows up again when the entry is applied.
        log() << "ignoring assertion in pretouchOperation()";
    }
}

void pretouchN(const std::vector<BSONObj>& entries, std::size_t first, std::size_t last) {
    // Pool threads start without a client. The test makes the set-up happen once per thread,
    // however many ranges it is given.
    if (!currentClient())
        Client::initThread("pretouchN");
    Lock::GlobalRead lk;
    for (std::size_t i = first; i <= last && i < entries.size(); ++i) {
        const BSONObj doc = touchedDocument(entries[i]);
        const BSONElement id = doc.getField("_id");
        const std::string ns = stringField(entries[i], "ns");
        if (id.eoo() || ns.empty())
            continue;
        try {
            Client::Context ctx(ns);
            touchById(ns, id);
        } catch (const DBException& e) {
            log() << "ignoring assertion in pretouchN() " << first << ' ' << last << ' ' << i << ' ' << e.toString();
        }
    }
}

int replApplyBatchSizeValue() {
    return replApplyBatchSize.load();
}

// Sizes from 1 to 1023 pass on a slave, so 1024 is refused. A slave delay allows only 1, because
// applyPulledBatch has to stop between single entries without a batch lock.
Status setReplApplyBatchSize(int batchSize) {
    if (batchSize < 1 || batchSize > 1023)
        return Status(ErrorCode::BadValue, "replApplyBatchSize has to be >= 1 and < 1024");
    if (replSettings.slavedelay != 0 && batchSize > 1)
        return Status(ErrorCode::BadValue, "can't use a batch size > 1 with slavedelay");
    if (replSettings.slave == ReplSettings::NotSlave)
        return Status(ErrorCode::BadValue, "can't set replApplyBatchSize on a non-slave machine");
    replApplyBatchSize = batchSize;
    return Status::OK();
}

// ---- Start-up.

namespace {

// A static inside the function exists from the first call on, so a starter can be registered while
// other static objects are still being set up.
std::function<void()>& replicaSetStarter() {
    static std::function<void()> starter;
    return starter;
}

}  // namespace

void setReplicaSetStarter(std::function<void()> starter) {
    replicaSetStarter() = std::move(starter);
}

void startMasterSlaveReplication() {
    setOplogWriterMasterSlave();
    if (replSettings.slave == ReplSettings::NotSlave && !replSettings.master)
        return;
    {
        Lock::GlobalWrite lk;
        cc().getAuthorizationSession()->grantInternalAuthorization();
    }
    if (replSettings.slave != ReplSettings::NotSlave) {
        verify(replSettings.slave == ReplSettings::SimpleSlave);
        LOG(1) << "slave=true";
        platform::startThread(replSlaveThread).detach();
    }
    if (replSettings.master) {
        LOG(1) << "master=true";
        // The oplog is created before the master thread starts, because that thread writes
        // keepalive entries into it.
        createOplog();
        platform::startThread(replMasterThread).detach();
    }
    // Only the slave thread clears fastsync; a node that is no slave would
    // wait for it forever.
    if (replSettings.slave != ReplSettings::NotSlave) {
        // Start-up waits until the slave thread has loaded its sources for the first time, which
        // is when _replMain clears the flag.
        while (replSettings.fastsync)
            sleepmillis(50);
    }
}

void startReplication() {
    if (replSettings.replSet.empty()) {
        startMasterSlaveReplication();
        return;
    }
    if (replSettings.slave != ReplSettings::NotSlave || replSettings.master) {
        log() << "***";
        log() << "ERROR: can't use --slave or --master replication options with --replSet";
        log() << "***";
    }
    setOplogWriterUninitialized();
    replSetEnabled = true;
    // Checked before the call, so a missing starter gives a clear error instead of the exception
    // an empty std::function throws.
    uassert(17410, "replica-set mode cannot start: no replica-set start-up is registered",
            static_cast<bool>(replicaSetStarter()));
    replicaSetStarter()();
}

}  // namespace telvo
