// The batched write commands "insert", "update" and "delete": each parses
// its command document into a BatchedCommandRequest, qualifies and checks
// the namespace, chooses the default write concern and hands the request to
// a WriteBatchExecutor, whose response becomes the reply. The commands take
// no lock of their own (the executor locks item by item), are neither
// counted in the command counter nor logged as commands (their items are),
// and exist once the initializer "RegisterWriteCommands" has run.
//
// The command objects are made once and only read afterwards; any number of
// threads may run them at once.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/client/batched_command_request.h"
#include "telvo/db/commands/commands.h"

namespace telvo {

class AuthorizationSession;

class WriteCmd : public Command {
public:
    WriteCmd(StringData name, BatchedCommandRequest::BatchType writeType);

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    // The privileges of checkAuthForWriteCommand for the request the
    // document parses to, or the parse failure as run would report it; a
    // refusal is also recorded as the connection's last error.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override;

private:
    const BatchedCommandRequest::BatchType _writeType;
};

class CmdInsert : public WriteCmd {
public:
    CmdInsert() : WriteCmd("insert", BatchedCommandRequest::BatchType_Insert) {}
    void help(std::ostream& help) const override;
};

class CmdUpdate : public WriteCmd {
public:
    CmdUpdate() : WriteCmd("update", BatchedCommandRequest::BatchType_Update) {}
    void help(std::ostream& help) const override;
};

class CmdDelete : public WriteCmd {
public:
    CmdDelete() : WriteCmd("delete", BatchedCommandRequest::BatchType_Delete) {}
    void help(std::ostream& help) const override;
};

// What a parsed write batch on its full namespace ("db.c") needs: insert on
// the namespace (createIndex on the indexed namespace for an index insert,
// FailedToParse unless the batch holds exactly one index document with an
// "ns"), update (and insert when a statement upserts), or remove;
// Unauthorized "unauthorized" when the session lacks it.
Status checkAuthForWriteCommand(AuthorizationSession* authzSession, const BatchedCommandRequest& request);

}  // namespace telvo
