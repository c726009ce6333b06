/*
 * Turns one batched write command into a checked request and a reply. Both the authorization check
 * and the run parse the command document through the same helper and put the database name in
 * front of the collection, so each works on a full namespace. The check maps the batch type to
 * privileges and asks the session; the run refuses a bad document or namespace before an executor
 * exists, then lets the executor fill the response that becomes the reply. The command objects
 * hold only their batch type, and request, response and executor live on the stack of each call.
 */
#include "telvo/db/commands/write_commands.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/batch_executor.h"
#include "telvo/db/commands/command_namespace.h"
#include "telvo/db/commands/write_concern.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/insert.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

namespace {

// The request of a write command: its document parsed, with the fields
// every batch needs; FailedToParse with the parser's reason otherwise.
Status parseWriteRequest(const BSONObj& cmdObj, BatchedCommandRequest* request) {
    std::string parseError;
    // The second test runs only when the first succeeds, so parseError holds the message of
    // whichever step failed.
    if (!request->parseBSON(cmdObj, &parseError) || !request->isValid(&parseError))
        return Status(ErrorCode::FailedToParse, parseError);
    return Status::OK();
}

}  // namespace

// A write command hides nothing of its own: its copies for the operation's
// record and for log lines are those of the secrets every command hides.
WriteCmd::WriteCmd(StringData name, BatchedCommandRequest::BatchType writeType)
    : Command(name, {.lock = LockType::kNone, .affectsCommandCounter = false}), _writeType(writeType) {
    declareRedactionCoveredByCommonSecrets();
}

// The privileges are those of the request that run parses from the same
// document, so that the check and the writes see one namespace and one list
// of items. A name that makes no namespace is checked as it stands; run
// refuses it before it writes.
Status WriteCmd::checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) {
    BatchedCommandRequest request(_writeType);
    Status status = parseWriteRequest(cmdObj, &request);
    if (status.isOK()) {
        // The parser leaves the bare collection name, while the privilege lookup needs the full
        // one: "c" on database "test" becomes "test.c".
        request.setNS(dbname + '.' + request.getNS());
        status = checkAuthForWriteCommand(client->getAuthorizationSession(), request);
    }
    // Covers a parse failure as well as a refusal, since both arrive here in the same status.
    if (!status.isOK())
        setLastError(status.code(), status.reason().c_str());
    return status;
}

bool WriteCmd::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                   BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)errmsg;
    (void)fromRepl;
    BatchedCommandRequest request(_writeType);
    BatchedCommandResponse response;
    const Status parsed = parseWriteRequest(cmdObj, &request);
    // Failures go into result through appendCommandStatus; errmsg stays untouched on every path.
    if (!parsed.isOK()) {
        Command::appendCommandStatus(result, parsed);
        return false;
    }

    const std::string ns = commandNamespace(dbname, request.getNS());
    request.setNS(ns);
    // Comes before the executor is built, so a refused namespace costs no item and counts nothing.
    const Status allowed = userAllowedWriteNS(ns);
    if (!allowed.isOK()) {
        Command::appendCommandStatus(result, allowed);
        return false;
    }

    BSONObj defaultWriteConcern = replicationFace().getLastErrorDefaults();
    // Without configured defaults the batch falls back to {w: 1}; a configured document is passed
    // on whole, not merged with this one.
    if (defaultWriteConcern.isEmpty()) {
        BSONObjBuilder w;
        w.append("w", 1);
        defaultWriteConcern = w.obj();
    }

    WriteBatchExecutor executor(defaultWriteConcern, &cc(), &globalOpCounters, lastError.get());
    executor.executeBatch(request, &response);
    result.appendElements(response.toBSON());
    // Success follows the ok field of the response alone, so a caller must read the reply to learn
    // about single items.
    return response.getOk() != 0;
}

void CmdInsert::help(std::ostream& help) const {
    help << "insert documents";
}

void CmdUpdate::help(std::ostream& help) const {
    help << "update documents";
}

void CmdDelete::help(std::ostream& help) const {
    help << "delete documents";
}

Status checkAuthForWriteCommand(AuthorizationSession* authzSession, const BatchedCommandRequest& request) {
    const NamespaceString cmdNSS(request.getNS());
    std::vector<Privilege> privileges;
    ActionSet actions;
    const BatchedCommandRequest::BatchType cmdType = request.getBatchType();
    if (cmdType == BatchedCommandRequest::BatchType_Insert) {
        // An index insert is judged by the collection it indexes: {ns: 'test.x'} put into
        // "test.system.indexes" needs createIndex on "test.x" and no insert right. Filling
        // privileges here while actions stays empty also makes the block below skip this case.
        if (cmdNSS.coll() == "system.indexes") {
            std::string indexNS;
            std::string errMsg;
            if (!request.getIndexedNS(&indexNS, &errMsg))
                return Status(ErrorCode::FailedToParse, errMsg);
            privileges.push_back(
                Privilege(ResourcePattern::forExactNamespace(NamespaceString(indexNS)), ActionType::createIndex));
        } else {
            actions.addAction(ActionType::insert);
        }
    } else if (cmdType == BatchedCommandRequest::BatchType_Update) {
        actions.addAction(ActionType::update);
        // One upserting statement is enough to require both actions for the whole batch.
        if (request.containsUpserts())
            actions.addAction(ActionType::insert);
    } else if (cmdType == BatchedCommandRequest::BatchType_Delete) {
        actions.addAction(ActionType::remove);
    } else {
        // Fatal, since the three types above are the ones the command classes pass; a new batch
        // type needs its own branch here first.
        fassertFailed(17251);
    }
    if (privileges.empty()) {
        const ResourcePattern target = ResourcePattern::forExactNamespace(cmdNSS);
        // Asked before the ordinary privilege, and its status is returned unchanged, so its code
        // and reason can differ from the plain refusal at the end.
        const Status oplog = authzSession->checkAuthForOplogWrite(target, actions);
        if (!oplog.isOK())
            return oplog;
        privileges.push_back(Privilege(target, actions));
    }
    // The list holds exactly one privilege here, either the index one or the one just built from
    // target and actions.
    if (authzSession->isAuthorizedForPrivileges(privileges))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "unauthorized");
}

TELVO_INITIALIZER(RegisterWriteCommands)(InitializerContext*) {
    // The pointers are not kept here. Command::findCommand hands the objects out by name later, so
    // they must stay alive as long as commands can run.
    new CmdInsert();
    new CmdUpdate();
    new CmdDelete();
    return Status::OK();
}

}  // namespace telvo
