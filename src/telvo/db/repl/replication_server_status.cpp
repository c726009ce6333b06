/*
 * Answers what role this server plays in replication, through the isMaster command and three
 * serverStatus sections. The command and the "repl" section share appendReplicationInfo, which
 * looks at the replica set first and falls back to master/slave. Its level decides how much is
 * added: 0 for the command, and for the section the number the client passed. Where sources are
 * listed, they are all read into memory before the first one is contacted, so that no lock is held
 * during network reads.
 */
#include "telvo/db/repl/replication_server_status.h"

#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/read_check.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// The isMaster tests compare whole replies, so a value changed here has to change in their
// expected limits too.
constexpr int kIsMasterMaxWriteBatchSize = 1000;
constexpr int kMaxWireVersion = 2;
constexpr int kMinWireVersion = 0;

// The oldest and the newest entry of the source's oplog, and how far this
// slave's position is behind the newest, read over a pooled connection with
// no lock held. An unreachable source's connection error passes to the
// caller; a source whose connection is not a single server's or that does
// not authenticate this server gets none of the fields.
void appendSourceLag(const BSONObj& source, Date_t syncedTo, BSONObjBuilder& entry) {
    // The reads below wait on another server; a lock held here would stay held for as long as that
    // server takes to answer.
    wassert(!Lock::isLocked());
    ScopedDbConnection connection(source.getField("host").str());
    if (auto* single = dynamic_cast<DBClientConnection*>(connection.get());
        single && authenticateForReplication(single)) {
        // A missing or non-string "source" counts as "main", giving "local.oplog.$main"; a source
        // named "other" gives "local.oplog.$other".
        const std::string sourceName = source.getField("source").type() == String ? source.getField("source").str()
                                                                                  : std::string("main");
        const std::string oplog = "local.oplog.$" + sourceName;
        // Natural order is insertion order in an oplog, so 1 finds the oldest entry and -1 the
        // newest.
        const BSONObj first = single->findOne(oplog, Query().sort(BSONObjBuilder().append("$natural", 1).obj()));
        const BSONObj last = single->findOne(oplog, Query().sort(BSONObjBuilder().append("$natural", -1).obj()));
        // The entries are the source's: a "ts" of another type counts as 0.
        const auto millisOf = [](const BSONObj& oplogEntry) {
            const BSONElement ts = oplogEntry.getField("ts");
            return ts.type() == Timestamp ? static_cast<long long>(ts.timestampMillis()) : 0LL;
        };
        // An empty document means the oplog had no entry; the field is then left out instead of
        // showing a date of 0.
        if (!first.isEmpty())
            entry.appendDate("masterFirst", Date_t(millisOf(first)));
        if (!last.isEmpty()) {
            const long long masterLast = millisOf(last);
            entry.appendDate("masterLast", Date_t(masterLast));
            // Newest entry at 9000 ms and syncedTo at 7000 ms give a lag of 2.0 seconds. The
            // subtraction is signed, so a position later than the newest entry gives a negative
            // lag. A source without a usable syncedTo arrives here as 0, and its lag is then the
            // newest entry's whole time since 1970.
            entry.append("lagSeconds", static_cast<double>(masterLast - static_cast<long long>(syncedTo.millis)) / 1000);
        }
    }
    connection.done();
}

// The documents of "local.sources", read in full in natural order.
std::vector<BSONObj> replicationSources() {
    std::vector<BSONObj> sources;
    DBDirectClient client(DirectPrivilege::kInternal);
    std::unique_ptr<DBClientCursor> cursor = client.query("local.sources", Query());
    // getOwned() copies each document out of the cursor's buffer, which does not outlive the
    // cursor. A null cursor yields an empty list.
    while (cursor && cursor->more())
        sources.push_back(cursor->nextSafe().getOwned());
    return sources;
}

void appendSources(BSONObjBuilder& result, int level) {
    // Reading everything first ends the cursor, and with it the read lock, before
    // appendSourceLag() asserts that no lock is held.
    const std::vector<BSONObj> sources = replicationSources();
    BSONArrayBuilder list(result.subarrayStart("sources"));
    for (const BSONObj& source : sources) {
        BSONObjBuilder entry(list.subobjStart());
        // The documents are the data file's: a field may be missing or of
        // another type.
        const BSONElement host = source.getField("host");
        if (!host.eoo())
            entry.append(host);
        const BSONElement sourceName = source.getField("source");
        // "main" is the default name and is not shown: a source {host: 'm1', source: 'main'} is
        // listed with its host only.
        if (!sourceName.eoo() && sourceName.str() != "main")
            entry.append(sourceName);
        const BSONElement syncedTo = source.getField("syncedTo");
        // Timestamp(5, 2) becomes time 5000 ms and inc 2. A syncedTo that is missing or of another
        // type becomes time 0 and inc 0, so "syncedTo" is present in every entry.
        const bool hasTime = syncedTo.type() == Timestamp || syncedTo.type() == Date;
        BSONObjBuilder synced(entry.subobjStart("syncedTo"));
        synced.appendDate("time", Date_t(hasTime ? syncedTo.timestampMillis() : 0));
        synced.append("inc", hasTime ? static_cast<int>(syncedTo.timestampIncrement()) : 0);
        // The nested object is written into the entry's own buffer, so it has to be finished
        // before the lag fields are appended to the entry.
        synced.done();
        if (level > 1)
            appendSourceLag(source, Date_t(hasTime ? syncedTo.timestampMillis() : 0), entry);
        entry.done();
    }
    list.done();
}

class CmdIsMaster final : public Command {
public:
    CmdIsMaster()
        : Command("isMaster", {.lock = LockType::kNone, .slaveOk = true, .webUI = true, .oldName = "ismaster"}) {}
    void help(std::ostream& help) const override {
        help << "Check if this server is primary for a replica pair/set; also if it is --master or --slave in "
                "simple master/slave setups.\n";
        help << "{ isMaster : 1 }";
    }
    // The list stays empty: asking for the server's role requires no privilege.
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result, bool) override {
        // The shell asks after every statement; its question must not hide
        // the last error of the statement before.
        if (cmdObj.getField("forShell").trueValue())
            lastError.disableForCommand();
        // Level 0 keeps the command free of the "local.sources" read and of any contact with other
        // servers.
        appendReplicationInfo(result, 0);
        result.append("maxBsonObjectSize", BSONObjMaxUserSize);
        result.append("maxMessageSizeBytes", kMaxMessageSizeBytes);
        result.append("maxWriteBatchSize", kIsMasterMaxWriteBatchSize);
        result.appendDate("localTime", jsTime());
        result.append("maxWireVersion", kMaxWireVersion);
        result.append("minWireVersion", kMinWireVersion);
        return true;
    }
} cmdIsMaster;

class ReplicationInfoServerStatus final : public ServerStatusSection {
public:
    ReplicationInfoServerStatus() : ServerStatusSection("repl") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement& configElement) const override {
        if (!isReplicationEnabled())
            return BSONObj();
        BSONObjBuilder result;
        // The element's number is the level: {repl: 2} asks for sources with lag, and a request
        // that does not name the section reads as 0.
        appendReplicationInfo(result, configElement.numberInt());
        return result.obj();
    }
} replicationInfoServerStatus;

class OplogInfoServerStatus final : public ServerStatusSection {
public:
    OplogInfoServerStatus() : ServerStatusSection("oplog") {}
    bool includeByDefault() const override {
        return false;
    }
    BSONObj generateSection(const BSONElement&) const override {
        // Null means there is no replica-set oplog to describe, and the section is empty.
        OplogPosition* const position = replSetOplogPosition();
        if (!position)
            return BSONObj();
        BSONObjBuilder result;
        result.appendOpTime("latestOptime", position->lastOpTimeWritten());
        // An oplog without entries makes this call fail, and the failure reaches the whole
        // serverStatus reply, not just this section.
        result.appendOpTime("earliestOptime", getEarliestOpTimeWritten());
        return result.obj();
    }
} oplogInfoServerStatus;

OpCounterServerStatusSection replOpCountersSection("opcountersRepl", &replOpCounters);

}  // namespace

void appendReplicationInfo(BSONObjBuilder& result, int level) {
    // The replica set is asked first and each path in this block returns, so a replica-set node
    // never lists master/slave sources, whatever the level.
    if (replSetEnabled.load()) {
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        // Without a snapshot, as during start-up, or after this member was removed from the set,
        // there are no set fields to give. The reply is then neither master nor secondary, with
        // the start-up message as the reason.
        if (snapshot && snapshot->state != MemberState::kRemoved) {
            replSetServices()->fillIsMaster(result);
            return;
        }
        result.append("ismaster", false);
        result.append("secondary", false);
        result.append("info", startupStatusMsg.get());
        result.append("isreplicaset", true);
        return;
    }
    if (const std::optional<std::string> dead = replAllDead()) {
        // A halted slave answers with the number 0 where the other paths give a boolean; the tests
        // compare against exactly this form.
        result.append("ismaster", 0);
        result.append("info", "dead: " + *dead);
    } else {
        result.append("ismaster", acceptsWrites());
    }
    if (level == 0)
        return;
    appendSources(result, level);
}


}  // namespace telvo
