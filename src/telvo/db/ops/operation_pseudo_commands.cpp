/*
 * Answers the three administrative pseudo-commands with a single reply document each. Each handler
 * reads the query, asks for its cluster right, audits the outcome and only then acts, so refused
 * requests are audited too. The inprog listing walks the client registry and filters the operation
 * reports, while the other two pass their work to killCurrentOp and the fsync lock observer.
 */
#include "telvo/db/ops/operation_pseudo_commands.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The query document of a pseudo-command request.
BSONObj requestQuery(Message& request) {
    DbMessage d(request);
    QueryMessage q(d);
    return q.query;
}

// "$all" chooses the kind of listing and is no condition on a report, so it must not reach the
// matcher: {$all: false, ns: "a.b"} becomes {ns: "a.b"}.
BSONObj withoutAllField(const BSONObj& query) {
    BSONObjBuilder b;
    BSONObjIterator it(query);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (StringData(e.fieldName()) != "$all")
            b.append(e);
    }
    return b.obj();
}

// The reports of the operations listed: every client's with all, else those
// shown in listings whose report the filter matches.
BSONObj listOperations(bool all, const BSONObj& filter) {
    const Client* const me = currentClient();
    BSONArrayBuilder reports;
    // Lives until the function returns, so it spans both the walk over the clients and the reading
    // of their operations.
    Client::LockedRegistry registry;
    // Built even when all is set, so a filter that does not parse raises in either mode.
    const Matcher2 matcher(filter);
    for (Client* const client : registry.clients()) {
        if (!client)
            verifyFailed("c", TELVO_SOURCE_FILE, __LINE__);
        CurOp* const op = client->curop();
        if (!op) {
            // Only the calling thread's own client may be without one.
            if (client != me)
                verifyFailed("co", TELVO_SOURCE_FILE, __LINE__);
            continue;
        }
        // Tested before the report is built, which spares the work for operations that are not
        // shown.
        if (!all && !op->displayInCurop())
            continue;
        const BSONObj report = op->info();
        if (all || matcher.matches(report))
            reports.append(report);
    }
    return reports.arr();
}

}  // namespace

void inProgCommand(Message& request, DbResponse& result) {
    const BSONObj query = requestQuery(request);
    BSONObjBuilder b;
    const bool inProgAllowed = catalogAuthorization().isAuthorizedForActionsOnCluster("inprog");
    catalogAudit().inProgAuthorization(query, authorizationResult(inProgAllowed));
    if (!inProgAllowed) {
        b.append("err", "unauthorized");
    } else {
        // A missing "$all" counts as false, as does an explicit false or 0.
        const bool all = query.getField("$all").trueValue();
        b.appendArray("inprog", listOperations(all, withoutAllField(query)));
        if (fsyncLockObserver().lockedForWriting()) {
            b.append("fsyncLock", true);
            b.append("info", "use db.fsyncUnlock() to terminate the fsync write/snapshot lock");
        }
    }
    replyWithDocument(0, request, result, b.obj());
}

void killOpCommand(Message& request, DbResponse& result) {
    const BSONObj query = requestQuery(request);
    BSONObj reply;
    const bool killOpAllowed = catalogAuthorization().isAuthorizedForActionsOnCluster("killop");
    catalogAudit().killOpAuthorization(query, authorizationResult(killOpAllowed));
    if (!killOpAllowed) {
        reply = fromjson("{\"err\":\"unauthorized\"}");
    } else {
        const BSONElement e = query.getField("op");
        // Accepts any numeric type, so 12, 12.0 and a 64-bit 12 all pass; the string "12" and a
        // missing field do not.
        if (!e.isNumber()) {
            reply = fromjson("{\"err\":\"no op number field specified?\"}");
        } else {
            log() << "going to kill op: " << e.toString();
            // The reply promises only an attempt: it is fixed before the kill and does not depend
            // on whether such an operation exists.
            reply = fromjson("{\"info\":\"attempting to kill op\"}");
            killCurrentOp.kill(static_cast<unsigned>(e.numberLong()));
        }
    }
    replyWithDocument(0, request, result, reply);
}

void unlockFsyncCommand(const std::string& ns, Message& request, DbResponse& result) {
    BSONObj reply;
    const bool unlockAllowed = catalogAuthorization().isAuthorizedForActionsOnCluster("unlock");
    catalogAudit().fsyncUnlockAuthorization(authorizationResult(unlockAllowed));
    if (!unlockAllowed) {
        reply = fromjson("{\"err\":\"unauthorized\"}");
    } else if (!StringData(ns).startsWith("admin.")) {
        // The dot belongs to the tested prefix, so "admins.$cmd.sys.unlock" is turned away here
        // while "admin.$cmd.sys.unlock" passes.
        reply = fromjson("{\"err\":\"unauthorized - this command must be run against the admin DB\"}");
    } else {
        log() << "command: unlock requested";
        // Releasing waits for the fsync worker, which itself needs the locks; a caller holding one
        // could block it, so this is checked before the release.
        if (Lock::isLocked())
            verifyFailed("!Lock::isLocked()", TELVO_SOURCE_FILE, __LINE__);
        // Finding no lock to release is an ordinary answer with ok 0, not a failure of the
        // request.
        reply = fsyncLockObserver().releaseFsyncLock() ? fromjson("{ok:1,\"info\":\"unlock completed\"}")
                                                       : fromjson("{ok:0,\"errmsg\":\"not locked\"}");
    }
    replyWithDocument(0, request, result, reply);
}

}  // namespace telvo
