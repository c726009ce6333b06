// The command dispatcher: turns a query on "<db>.$cmd" (or an oplog entry of
// operation "c") into one run of a registered Command and composes the
// one-document reply. It refuses a command document (or the request that
// wraps it) that repeats a top-level field, answers help requests and
// unknown commands, checks authorization, the node's role and maxTimeMS,
// counts the command, takes the lock the command asks for and completes the
// reply's "ok", "errmsg" and "code". It keeps no state between calls; it runs on the thread of the
// request, which must have a client record.
//
// Every command document that reaches a log line here goes through its
// command's redaction first.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/ops/instance.h"

namespace telvo {

class BSONObjBuilder;

class Client;
class Command;

// The request dispatcher's road into this one (runCommandQuery below),
// registered at start-up.
class DispatcherCommandPath final : public CommandPath {
public:
    bool runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result, bool fromRepl,
                         int queryOptions) override;
};

// Runs the command of the request document cmdObj on ns. False, with
// nothing written, when ns is not "<db>.$cmd"; otherwise true once the
// reply document, built in result, ends out (finishCommandDocument: result
// has a buffer of its own or writes into out). A repeated top-level field is
// refused with FailedToParse "duplicate field '<name>' in command document"
// before anything else looks at the command; a name no command has is
// answered by appendCommandNotFound.
bool runCommandQuery(const char* ns,
                     BSONObj& cmdObj,
                     BufBuilder& out,
                     BSONObjBuilder& result,
                     bool fromRepl,
                     int queryOptions);

// The command's run: a stale-configuration exception passes on; another
// database exception becomes "errmsg" "exception: <message>" and "code",
// and false.
bool runCommandGuarded(Command* c,
                       const std::string& dbname,
                       BSONObj& cmdObj,
                       int queryOptions,
                       std::string& errmsg,
                       BSONObjBuilder& result,
                       bool fromRepl);

// Appends "$gleStats": {lastOpTime: <Timestamp>, electionId: <ObjectId>}.
void appendGLEHelperData(BSONObjBuilder& result, const OpTime& lastOpTime, const OID& electionId);

// The text a log line may show of a request document on database dbname:
// unwrapped from "query" or "$query" as the dispatcher unwraps it, with the
// secrets of the command it names blanked, and no value at all of a command
// on credentials (redactedCommandForDatabase).
BSONObj redactedRequest(StringData dbname, const BSONObj& request);
std::string redactedRequestText(StringData dbname, const BSONObj& request);

}  // namespace telvo
