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
#include "telvo/db/ops/insert.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

WriteCmd::WriteCmd(StringData name, BatchedCommandRequest::BatchType writeType)
    : Command(name, false, StringData()), _writeType(writeType) {}

Status WriteCmd::checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) {
    const Status status = checkAuthForWriteCommand(client->getAuthorizationSession(), _writeType,
                                                   NamespaceString(parseNamespace(dbname, cmdObj)), cmdObj);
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
    std::string parseError;
    if (!request.parseBSON(cmdObj, &parseError) || !request.isValid(&parseError)) {
        Command::appendCommandStatus(result, Status(ErrorCode::FailedToParse, parseError));
        return false;
    }

    const std::string ns = commandNamespace(dbname, request.getNS());
    request.setNS(ns);
    const Status allowed = userAllowedWriteNS(ns);
    if (!allowed.isOK()) {
        Command::appendCommandStatus(result, allowed);
        return false;
    }

    BSONObj defaultWriteConcern = writeConcernReplication().getLastErrorDefaults();
    if (defaultWriteConcern.isEmpty()) {
        BSONObjBuilder w;
        w.append("w", 1);
        defaultWriteConcern = w.obj();
    }

    WriteBatchExecutor executor(defaultWriteConcern, &cc(), &globalOpCounters, lastError.get());
    executor.executeBatch(request, &response);
    result.appendElements(response.toBSON());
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

Status checkAuthForWriteCommand(AuthorizationSession* authzSession, BatchedCommandRequest::BatchType cmdType,
                                const NamespaceString& cmdNSS, const BSONObj& cmdObj) {
    std::vector<Privilege> privileges;
    ActionSet actions;
    if (cmdType == BatchedCommandRequest::BatchType_Insert) {
        if (cmdNSS.coll() == "system.indexes") {
            std::string indexNS;
            std::string errMsg;
            if (!BatchedCommandRequest::getIndexedNS(cmdObj, &indexNS, &errMsg))
                return Status(ErrorCode::FailedToParse, errMsg);
            privileges.push_back(
                Privilege(ResourcePattern::forExactNamespace(NamespaceString(indexNS)), ActionType::createIndex));
        } else {
            actions.addAction(ActionType::insert);
        }
    } else if (cmdType == BatchedCommandRequest::BatchType_Update) {
        actions.addAction(ActionType::update);
        if (BatchedCommandRequest::containsUpserts(cmdObj))
            actions.addAction(ActionType::insert);
    } else if (cmdType == BatchedCommandRequest::BatchType_Delete) {
        actions.addAction(ActionType::remove);
    } else {
        fassertFailed(17251);
    }
    if (privileges.empty())
        privileges.push_back(Privilege(ResourcePattern::forExactNamespace(cmdNSS), actions));
    if (authzSession->isAuthorizedForPrivileges(privileges))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "unauthorized");
}

TELVO_INITIALIZER(RegisterWriteCommands)(InitializerContext*) {
    new CmdInsert();
    new CmdUpdate();
    new CmdDelete();
    return Status::OK();
}

}  // namespace telvo
