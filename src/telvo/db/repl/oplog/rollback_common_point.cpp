#include "telvo/db/repl/oplog/rs_rollback.h"

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

namespace {


// The database of a namespace: the text before its first dot, or all of it.
std::string databaseOfNs(const std::string& ns) {
    const std::size_t dot = ns.find('.');
    return dot == std::string::npos ? ns : ns.substr(0, dot);
}

// The oplogs ran out before a common point: RS100 when the source's did,
// RS101 when ours did; tag tells the step that found it.
[[noreturn]] void noCommonPoint(bool remote,
                                const char* tag,
                                DBClientConnection* them,
                                long long scanned,
                                const OpTime& theirTime,
                                const OpTime& ourTime) {
    const std::string what = remote ? "RS100 reached beginning of remote oplog" : "RS101 reached beginning of local oplog";
    log() << RamLog::get("rs") << "replSet rollback error " << what;
    log() << RamLog::get("rs") << "replSet   them:      " << them->toString() << " scanned: " << scanned;
    log() << RamLog::get("rs") << "replSet   theirTime: " << theirTime.toStringWithTime();
    log() << RamLog::get("rs") << "replSet   ourTime:   " << ourTime.toStringWithTime();
    throw rsfatal(what + " " + tag);
}

// A command entry: what it adds to the plan. False when the entry is passed
// over without looking for an "_id".
bool classifyCommand(RollbackPlan& plan, const std::string& ns, const BSONObj& obj) {
    const BSONElement first = obj.firstElement();
    const std::string cmd = first.fieldName();
    const std::string db = databaseOfNs(ns);
    if (!Command::findCommand(cmd)) {
        log() << RamLog::get("rs") << "replSet warning rollback no suchcommand " << cmd
              << " - different telvod versions perhaps?";
        return false;
    }
    if (cmd == "create") {
        plan.dropCollections.insert(db + "." + obj.getField("create").String());
        return false;
    }
    if (cmd == "drop") {
        plan.resyncCollections.insert(db + "." + first.String());
        return false;
    }
    if (cmd == "dropIndexes" || cmd == "deleteIndexes") {
        log() << RamLog::get("rs") << "replSet info rollback of dropIndexes is slow in this version of telvod";
        plan.resyncCollections.insert(db + "." + first.String());
        return false;
    }
    if (cmd == "renameCollection") {
        log() << RamLog::get("rs") << "replSet info rollback of renameCollection is slow in this version of telvod";
        const std::string from = first.String();
        const std::string to = obj.getField("to").String();
        plan.resyncCollections.insert(from);
        plan.resyncCollections.insert(to);
        return false;
    }
    if (cmd == "reIndex")
        return false;
    if (cmd == "dropDatabase") {
        log() << RamLog::get("rs") << "replSet error rollback : can't rollback drop database full resync will be required";
        log() << RamLog::get("rs") << "replSet " << obj.toString();
        throw rsfatal();
    }
    if (cmd == "collMod") {
        if (obj.nFields() == 2 && obj.getField("usePowerOf2Sizes").type() == Bool) {
            log() << "replSet not rolling back change of usePowerOf2Sizes: " << obj.toString();
            return true;
        }
        log() << "replSet error cannot rollback a collMod command: " << obj.toString();
        throw rsfatal();
    }
    log() << RamLog::get("rs") << "replSet error can't rollback this command yet: " << obj.toString();
    log() << RamLog::get("rs") << "replSet cmdname=" << cmd;
    throw rsfatal();
}

// A backward scan of the local oplog, newest entry first, with each entry's
// record location.
class LocalOplogScan {
public:
    explicit LocalOplogScan(Collection* oplog)
        : _oplog(oplog), _it(oplog ? oplog->getIterator(DiskLoc(), false, -1) : nullptr) {}

    bool next(BSONObj& entry, DiskLoc& loc) {
        if (!_it || _it->isEOF())
            return false;
        loc = _it->getNext();
        entry = _oplog->docFor(loc);
        return true;
    }

private:
    Collection* _oplog;
    std::unique_ptr<CollectionIterator> _it;
};

}  // namespace

bool RollbackDocRef::operator<(const RollbackDocRef& other) const {
    const int byNs = ns.compare(other.ns);
    if (byNs != 0)
        return byNs < 0;
    return _id().woCompare(other._id(), false) < 0;
}

OpTime rollbackEntryTime(const BSONObj& entry) {
    return opTimeOf(entry.getField("ts"));
}

RollbackOplogPoint rollbackEntryPoint(const BSONObj& entry) {
    return RollbackOplogPoint{rollbackEntryTime(entry), entry.getField("h").checkedLong()};
}

void rollbackRefetch(RollbackPlan& plan, const BSONObj& ourEntry) {
    const std::string op = ourEntry.getField("op").stringValueOrEmpty();
    if (!op.empty() && op[0] == 'n')
        return;

    const std::string ns = ourEntry.getField("ns").stringValueOrEmpty();
    if (ns.empty()) {
        log() << RamLog::get("rs") << "replSet WARNING ignoring op on rollback no ns TODO : " << ourEntry.toString();
        return;
    }

    const BSONElement objElement = ourEntry.getField(!op.empty() && op[0] == 'u' ? "o2" : "o");
    const BSONObj obj = objElement.type() == Object ? objElement.embeddedObject() : BSONObj();
    if (obj.isEmpty()) {
        log() << RamLog::get("rs") << "replSet warning ignoring op on rollback : " << ourEntry.toString();
        return;
    }

    if (!op.empty() && op[0] == 'c' && !classifyCommand(plan, ns, obj))
        return;

    const BSONElement id = obj.getField("_id");
    if (id.eoo()) {
        log() << RamLog::get("rs") << "replSet WARNING ignoring op on rollback no _id TODO : " << ns << ' '
              << ourEntry.toString();
        return;
    }
    BSONObjBuilder idQuery;
    idQuery.appendAs(id, "_id");
    plan.refetchDocs.insert(RollbackDocRef{ns, idQuery.obj()});
}

void rollbackFindCommonPoint(DBClientConnection* them, RollbackPlan& plan) {
    verify(Lock::isLocked());
    Client::Context ctx(kRsOplogNs);
    LocalOplogScan ours(ctx.db()->getCollection(kRsOplogNs));
    BSONObj ourEntry;
    DiskLoc ourLoc;
    if (!ours.next(ourEntry, ourLoc))
        throw rsfatal("our oplog empty or unreadable");

    plan.sourceRbid = getRemoteRollbackId(them);

    BSONObjBuilder fieldsBuilder;
    fieldsBuilder.append("ts", 1);
    fieldsBuilder.append("h", 1);
    const BSONObj fields = fieldsBuilder.obj();
    BSONObjBuilder sortBuilder;
    sortBuilder.append("$natural", -1);
    std::unique_ptr<DBClientCursor> theirs =
        them->query(kRsOplogNs, Query().sort(sortBuilder.obj()), 0, 0, &fields, 0, 0);
    if (!theirs || !theirs->more())
        throw rsfatal("remote oplog empty or unreadable");

    OpTime ourTime = rollbackEntryTime(ourEntry);
    BSONObj theirEntry = theirs->nextSafe();
    OpTime theirTime = rollbackEntryTime(theirEntry);

    log() << RamLog::get("rs") << "replSet info rollback our last optime:   " << ourTime.toStringPretty();
    log() << RamLog::get("rs") << "replSet info rollback their last optime: " << theirTime.toStringPretty();
    const long long diff =
        static_cast<long long>(ourTime.getSecs()) - static_cast<long long>(theirTime.getSecs());
    log() << RamLog::get("rs") << "replSet info rollback diff in end of log times: " << diff << " seconds";
    if (diff > kMaxRollbackSeconds) {
        log() << RamLog::get("rs") << "replSet rollback too long a time period for a rollback.";
        throw rsfatal("rollback error: not willing to roll back more than 30 minutes of data");
    }

    long long scanned = 0;
    while (true) {
        ++scanned;
        if (theirTime == ourTime) {
            if (rollbackEntryPoint(ourEntry).h == rollbackEntryPoint(theirEntry).h) {
                log() << RamLog::get("rs") << "replSet rollback found matching events at " << ourTime.toStringPretty();
                log() << RamLog::get("rs") << "replSet rollback findcommonpoint scanned : " << scanned;
                plan.commonPointTime = ourTime;
                plan.commonPointOurDiskloc = ourLoc;
                return;
            }
            rollbackRefetch(plan, ourEntry);
            if (!theirs->more())
                noCommonPoint(true, "[2]", them, scanned, theirTime, ourTime);
            theirEntry = theirs->nextSafe();
            theirTime = rollbackEntryTime(theirEntry);
            if (!ours.next(ourEntry, ourLoc))
                noCommonPoint(false, "[1]", them, scanned, theirTime, ourTime);
            ourTime = rollbackEntryTime(ourEntry);
        } else if (theirTime < ourTime) {
            rollbackRefetch(plan, ourEntry);
            if (!ours.next(ourEntry, ourLoc))
                noCommonPoint(false, "[2]", them, scanned, theirTime, ourTime);
            ourTime = rollbackEntryTime(ourEntry);
        } else {
            if (!theirs->more())
                noCommonPoint(true, "[1]", them, scanned, theirTime, ourTime);
            theirEntry = theirs->nextSafe();
            theirTime = rollbackEntryTime(theirEntry);
        }
    }
}

}  // namespace telvo
