#include "telvo/db/commands/command_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/client/query.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/string_data.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

constexpr int kSlaveOkOption = 4;

// The command document of a request: the embedded document of a first field
// "query" or "$query", else the request itself.
bool isWrapped(const BSONObj& request) {
    const BSONElement first = request.firstElement();
    if (first.type() != Object)
        return false;
    const StringData name = first.fieldNameSlice();
    return name == "query" || name == "$query";
}

BSONObj unwrapped(const BSONObj& request) {
    return isWrapped(request) ? request.firstElement().embeddedObject() : request;
}

// Documents of up to this many fields are checked for a repeated name by
// comparing each name with those before it, without allocating; larger
// ones sort their names.
constexpr int kLinearScanFields = 16;

// A top-level field name that doc repeats, if any: the first one repeated
// in a small document, the lowest one in a larger document.
std::optional<StringData> repeatedFieldName(const BSONObj& doc) {
    StringData seen[kLinearScanFields];
    int seenCount = 0;
    BSONObjIterator it(doc);
    while (it.hasMore() && seenCount < kLinearScanFields) {
        const StringData name = it.next().fieldNameSlice();
        for (int i = 0; i < seenCount; ++i) {
            if (seen[i] == name)
                return name;
        }
        seen[seenCount++] = name;
    }
    if (!it.hasMore())
        return std::nullopt;
    std::vector<StringData> names(seen, seen + seenCount);
    while (it.hasMore())
        names.push_back(it.next().fieldNameSlice());
    std::sort(names.begin(), names.end());
    const auto repeated = std::adjacent_find(names.begin(), names.end());
    if (repeated == names.end())
        return std::nullopt;
    return *repeated;
}

// A command document, or the request that wraps it, must name each field
// once: the authorization check of a command and its run may read a field
// through different roads (the first occurrence, the last, every one), and
// with a repeated field they would judge one request and execute another.
Status checkFieldsNotRepeated(const BSONObj& request, const BSONObj& cmdObj) {
    std::optional<StringData> repeated = repeatedFieldName(cmdObj);
    if (!repeated && isWrapped(request))
        repeated = repeatedFieldName(request);
    if (!repeated)
        return Status::OK();
    return Status(ErrorCode::FailedToParse,
                  "duplicate field '" + repeated->toString() + "' in command document");
}

// The command document without its secrets: the own redaction of c, the
// command its first field names (null when none is known), and the secrets
// every command hides.
BSONObj redactedCommand(StringData dbname, const BSONObj& cmdObj, Command* c) {
    return c ? c->redactedCopy(dbname, cmdObj) : redactedCommandForDatabase(dbname, cmdObj);
}

// redactedRequest with c, the command the request's command document names
// (null when none is known), found already.
BSONObj redactedRequestOfCommand(StringData dbname, const BSONObj& request, Command* c) {
    if (!isWrapped(request))
        return redactedCommand(dbname, request, c);
    // The wrapper's other values as the wrapped command allows them shown.
    const BSONObj shownRequest = redactedCommandForDatabase(dbname, request);
    BSONObjIterator shown(shownRequest);
    BSONObjBuilder b;
    b.append(shown.next().fieldNameSlice(), redactedCommand(dbname, unwrapped(request), c));
    while (shown.hasMore())
        b.append(shown.next());
    return b.obj();
}

// Puts the replica-set member into maintenance mode for its lifetime.
class MaintenanceModeSetter {
public:
    MaintenanceModeSetter() : _maintenanceModeSet(replicationFace().setMaintenanceMode(true)) {}
    ~MaintenanceModeSetter() {
        if (_maintenanceModeSet)
            replicationFace().setMaintenanceMode(false);
    }
    MaintenanceModeSetter(const MaintenanceModeSetter&) = delete;
    MaintenanceModeSetter& operator=(const MaintenanceModeSetter&) = delete;

private:
    const bool _maintenanceModeSet;
};

const bool registered = [] {
    setCommandPath(std::make_unique<DispatcherCommandPath>());
    return true;
}();

}  // namespace

bool DispatcherCommandPath::runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out,
                                            BSONObjBuilder& result, bool fromRepl, int queryOptions) {
    return telvo::runCommandQuery(ns, request, out, result, fromRepl, queryOptions);
}

std::string redactedRequestText(StringData dbname, const BSONObj& request) {
    return redactedRequest(dbname, request).toString();
}

BSONObj redactedRequest(StringData dbname, const BSONObj& request) {
    return redactedRequestOfCommand(dbname, request,
                                    Command::findCommand(unwrapped(request).firstElement().fieldNameSlice()));
}

void appendGLEHelperData(BSONObjBuilder& result, const OpTime& lastOpTime, const OID& electionId) {
    BSONObjBuilder stats(result.subobjStart("$gleStats"));
    stats.appendTimestamp("lastOpTime", lastOpTime.asULL());
    stats.append("electionId", electionId);
    stats.done();
}

bool runCommandGuarded(Command* c,
                       const std::string& dbname,
                       BSONObj& cmdObj,
                       int queryOptions,
                       std::string& errmsg,
                       BSONObjBuilder& result,
                       bool fromRepl) {
    try {
        return c->run(dbname, cmdObj, queryOptions, errmsg, result, fromRepl);
    } catch (const SendStaleConfigException& e) {
        LOG(1) << "command failed because of stale config, can retry" << " :: caused by :: " << e.toString();
        throw;
    } catch (const DBException& e) {
        result.append("errmsg", std::string("exception: ") + e.what());
        result.append("code", e.getCode());
        return false;
    }
}

void Command::execCommand(Command* c,
                          Client& client,
                          int queryOptions,
                          const char* ns,
                          BSONObj& cmdObj,
                          BSONObjBuilder& result,
                          bool fromRepl) {
    const std::string nsText(ns);
    const std::string dbname = nsText.substr(0, nsText.find('.'));
    CurOp* const curop = client.curop();

    if (cmdObj.getField("help").trueValue()) {
        if (curop)
            curop->ensureStarted();
        std::stringstream help;
        help << "help for: " << c->name << " ";
        c->help(help);
        result.append("help", help.str());
        result.append("lockType", c->lockType());
        appendCommandStatus(result, true, "");
        return;
    }

    // No command carries impersonation data here: the audit hook leaves
    // the list empty and the flag false, and none is activated.
    std::vector<UserName> impersonatedUsers;
    bool impersonationFieldPresent = false;
    auditParseImpersonatedUsers(cmdObj, client.getAuthorizationSession(), &impersonatedUsers,
                                &impersonationFieldPresent);
    const Status authStatus = checkAuthorization(c, &client, dbname, cmdObj, fromRepl);
    if (!authStatus.isOK()) {
        appendCommandStatus(result, authStatus);
        return;
    }

    ReplicationFace& replication = replicationFace();
    const bool canRunHere = replication.isMasterForDatabase(dbname) || c->slaveOk() ||
        (c->slaveOverrideOk() && (queryOptions & kSlaveOkOption)) || fromRepl;
    if (!canRunHere) {
        result.append("note", "from execCommand");
        appendCommandStatus(result, false, "not master");
        return;
    }

    if (!c->allowedInMaintenance() && replication.isReplicaSetMember() && !replication.isMasterForDatabase(dbname) &&
        replication.memberState() != MemberState::kSecondary) {
        result.append("note", "from execCommand");
        appendCommandStatus(result, false, "node is recovering");
        return;
    }

    if (c->adminOnly()) {
        LOG(2) << "command: " << c->redactedCopy(dbname, cmdObj).toString();
    }

    if (curop)
        curop->setCommand(c);

    std::unique_ptr<MaintenanceModeSetter> maintenanceMode;
    if (c->entersMaintenanceMode() && replication.isReplicaSetMember())
        maintenanceMode = std::make_unique<MaintenanceModeSetter>();

    if (c->affectsCommandCounter())
        (fromRepl ? replOpCounters : globalOpCounters).gotCommand();

    const StatusWith<int> maxTimeMS = LiteParsedQuery::parseMaxTimeMSCommand(cmdObj);
    if (!maxTimeMS.isOK()) {
        appendCommandStatus(result, false, maxTimeMS.getStatus().reason());
        return;
    }
    if (cmdObj.hasFieldNamed("$maxTimeMS")) {
        appendCommandStatus(result, false, "no such command option $maxTimeMS; use maxTimeMS instead");
        return;
    }
    if (curop)
        curop->setMaxTimeMicros(static_cast<std::uint64_t>(maxTimeMS.getValue()) * 1000);

    try {
        killCurrentOp.checkForInterrupt();
    } catch (const UserException& e) {
        appendCommandStatus(result, e.toStatus());
        return;
    }

    std::string errmsg;
    bool ok = false;
    const int lockType = c->lockType();
    if (lockType == static_cast<int>(LockType::kNone)) {
        verify(!c->lockGlobally());
        if (curop)
            curop->ensureStarted();
        ok = runCommandGuarded(c, dbname, cmdObj, queryOptions, errmsg, result, fromRepl);
    } else if (lockType == static_cast<int>(LockType::kWrite)) {
        std::unique_ptr<Lock::ScopedLock> lock;
        if (c->lockGlobally())
            lock = std::make_unique<Lock::GlobalWrite>();
        else
            lock = std::make_unique<Lock::DBWrite>(dbname);
        if (curop)
            curop->ensureStarted();
        Client::Context ctx(dbname, storageGlobalParams.dbpath);
        ok = runCommandGuarded(c, dbname, cmdObj, queryOptions, errmsg, result, fromRepl);
        if (ok && c->logTheOp() && !fromRepl)
            logOp(WriteOpType::kCommand, ns, cmdObj);
    } else {
        verify(!c->logTheOp());
        const std::string ns2 = c->parseNamespace(dbname, cmdObj);
        std::unique_ptr<Lock::GlobalRead> globalRead;
        if (c->lockGlobally())
            globalRead = std::make_unique<Lock::GlobalRead>();
        Client::ReadContext ctx(ns2, storageGlobalParams.dbpath);
        if (curop)
            curop->ensureStarted();
        ok = runCommandGuarded(c, dbname, cmdObj, queryOptions, errmsg, result, fromRepl);
    }

    appendCommandStatus(result, ok, errmsg);

    if (replication.isReplicaSetMember() && shardingFace().needsMetadataForConnection())
        appendGLEHelperData(result, client.getLastOp(), replication.electionId());
}

bool runCommandQuery(const char* ns,
                     BSONObj& cmdObj,
                     BufBuilder& out,
                     BSONObjBuilder& result,
                     bool fromRepl,
                     int queryOptions) {
    const StringData dbname = nsToDatabaseSubstring(ns);
    LOG(2) << "run command " << ns << " " << redactedRequestText(dbname, cmdObj);

    const char* const dot = std::strchr(ns, '.');
    if (!dot || std::strcmp(dot, ".$cmd") != 0)
        return false;

    BSONObj jsobj = unwrapped(cmdObj);
    const Status fieldsOnce = checkFieldsNotRepeated(cmdObj, jsobj);
    if (!fieldsOnce.isOK()) {
        Command::appendCommandStatus(result, fieldsOnce);
        finishCommandDocument(out, result);
        return true;
    }
    if (isWrapped(cmdObj) && cmdObj.hasFieldNamed("$maxTimeMS")) {
        Command::appendCommandStatus(
            result, false, "cannot use $maxTimeMS query option with commands; use maxTimeMS command option instead");
        finishCommandDocument(out, result);
        return true;
    }

    if (Query(cmdObj).hasReadPreference())
        queryOptions |= kSlaveOkOption;

    Client* const client = currentClient();
    verify(client);

    const BSONElement first = jsobj.firstElement();
    Command* const c = first.eoo() ? nullptr : Command::findCommand(first.fieldNameSlice());
    if (c) {
        // The operation's record, which the slow-operation line and the
        // profiler show, keeps the request without the command's secrets,
        // and remembers a command on credentials, whose other documents and
        // statistics are then shown without values too.
        if (CurOp* const curop = client->curop()) {
            curop->debug().query = redactedRequestOfCommand(dbname, cmdObj, c);
            curop->debug().credentialCommand = isCredentialCommand(dbname, cmdObj);
        }
        Command::execCommand(c, *client, queryOptions, ns, jsobj, result, fromRepl);
    } else {
        appendCommandNotFound(result, first.eoo() ? StringData() : first.fieldNameSlice(), cmdObj);
    }
    finishCommandDocument(out, result);
    return true;
}

}  // namespace telvo
