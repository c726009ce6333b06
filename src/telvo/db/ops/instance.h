// The request dispatcher: the one entry of wire requests into the database
// library. processRequest turns one received request message into its
// effect and, for queries, get-mores and the old text message, into one
// reply message; insert, update and delete answer nothing and record their
// outcome in the thread's last error. Queries other than commands, get-mores and
// writes are checked against the current client's authorization
// (catalogAuthorization) before they run, and may be taken over by sharding
// (shardingFace). A query on "<db>.$cmd" is routed here, past the query
// path, to the command path the command area registers (CommandPath below);
// an assertion that escapes the command becomes the command's error reply in
// handleQuery and nowhere else. The ".$cmd.sys." pseudo-commands inprog,
// killop and unlock are answered at once, not counted, timed, logged or
// profiled.
//
// Runs on the caller's thread, which must have a client record; takes no
// lock itself (the handlers take the locks they need).
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {

class BSONObjBuilder;
class Client;
class CurOp;
class NamespaceString;

// The dispatcher's answer to one request.
struct DbResponse {
    // The reply, or null when the request has none.
    std::unique_ptr<Message> response;
    // The request's id, for the reply's header.
    int responseTo = 0;
    // The namespace of an exhaust cursor, else empty.
    std::string exhaustNS;
};

// What the request dispatcher asks of the command area: the run of one
// command request. The command area registers its implementation at
// start-up (see HookSlot); tests may swap one in. Without one no command
// runs: every command is an unknown one.
class CommandPath {
public:
    virtual ~CommandPath() = default;

    // Runs the command request document on the namespace ns: false, with
    // nothing written, when ns is no "<db>.$cmd"; otherwise true once the
    // reply document, built in result, ends out after what the caller
    // reserved there (finishCommandDocument). result either has a buffer of
    // its own or writes into out itself, after the reserved bytes. Assertion
    // exceptions may leave it; handleQuery answers them. The default answers
    // every request of a "<db>.$cmd" namespace as an unknown command named by
    // its first field (appendCommandNotFound).
    virtual bool runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result,
                                 bool fromRepl, int queryOptions);
};

// Finishes result, the reply document of a command, and leaves it at the end
// of out: copied there when result has a buffer of its own, left in place
// when result writes into out.
void finishCommandDocument(BufBuilder& out, BSONObjBuilder& result);

CommandPath& commandPath();
// Installs path (null: the default again) and returns the one it replaces.
std::unique_ptr<CommandPath> setCommandPath(std::unique_ptr<CommandPath> path);

// The reply to a request that names no command, into the empty builder
// result: "ok" 0, "errmsg" "no such cmd: " + name, "code" CommandNotFound
// and "bad cmd" the request as received.
void appendCommandNotFound(BSONObjBuilder& result, StringData name, const BSONObj& request);

// While active, get-mores on namespaces that begin with "local.oplog."
// wait (yielding) before they read. Registered as "rsStopGetMore".
extern FailPoint rsStopGetMore;

// Processes one request on the calling thread. Assertion exceptions of the
// handlers become error replies (query, get-more) or the operation's
// recorded exception (writes, kill-cursors); other exceptions leave.
void processRequest(Message& request, DbResponse& result, const HostAndPort& remote);

// False when the query failed; the reply then holds the error document
// ("$err", "code") with the query-failure flag. A query on "<db>.$cmd" runs
// through the command path: its reply is the command's reply document, and
// an assertion that escapes the command (other than a stale configuration,
// which fails the query) becomes that document's "ok" 0, "errmsg" and
// "code", recorded in the operation's debug record, and true is returned.
bool handleQuery(Client& client, DbResponse& result, Message& request);
// False when the get-more failed; the reply then holds the error document.
bool handleGetMore(DbResponse& result, Message& request, CurOp& curop);
// Kills the listed cursors the client may kill. The body is a reserved
// int32, the count n and n cursor ids: user assertion 13659 for n = 0,
// message assertion 13658 "bad kill cursors size: " + the body length when
// the message is not exactly 24 + 8n bytes long (checked before any id is
// read), user assertion 13004 for n < 0.
void receivedKillCursors(Message& request);

void handleInsert(Message& request, CurOp& curop);
void handleUpdate(Message& request, CurOp& curop);
void handleDelete(Message& request, CurOp& curop);

// Whether the namespace's database part (the text before the first '.', or
// all of it) is exactly "config". Updates there do not enforce the storage
// validity of the documents they produce.
bool isConfigDatabase(const NamespaceString& ns);

// Whether this node accepts writes for the namespace: the replication
// observer's answer for its database, else true only for the "local"
// database.
bool isMasterForNamespace(StringData ns);

// A reply (opcode 1) holding exactly one document, with the given response
// flags, cursor id 0, starting-from 0 and number returned 1. The first form
// fills the empty message response; the second stores a new reply as the
// result's response, answering the request's id.
void replyWithDocument(int flags, Message& response, const BSONObj& doc);
void replyWithDocument(int flags, Message& request, DbResponse& result, const BSONObj& doc);

// The text a log line may show of the query document of namespace ns: a
// fixed marker for a credential namespace or a command (whose documents may
// carry passwords), else the document's text; "query object is corrupt"
// when the document does not validate.
std::string queryTextForLog(StringData ns, const BSONObj& query);

}  // namespace telvo
