/*
 * Keeps the process-wide registry of commands and the behaviour a command has unless it overrides
 * it. Constructing a Command enters it in maps that are created on first use, and findCommand and
 * lockTypeOfCommand later resolve names through them. checkAuthorization decides whether a request
 * may run, logs a refusal and audits the decision either way, showing the request only through
 * redactedCopy. The appendCommandStatus pair writes an outcome into a reply, and
 * getStatusFromCommandResult reads one back. The maps are changed without a lock, so registration
 * has to be over before other threads look commands up.
 */
#include "telvo/db/commands/commands.h"

#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

// Initialized with a constant, so it holds 0 before any dynamic initializer runs. The server
// parameter below is given its address, and a test may also set it directly.
int enableTestCommands = 0;

namespace {

ExportedServerParameter<int> enableTestCommandsParameter(ServerParameterSet::getGlobal(),
                                                         "enableTestCommands",
                                                         &enableTestCommands,
                                                         true,
                                                         false);

// Link texts of the web help drop this prefix of the documentation site.
constexpr StringData kDocumentationPrefix = "http://docs.telvo.example.org/";


// Also a marker: writeWebHelpRow compares a command's help with this text and leaves the cell
// empty on a match.
constexpr StringData kNoHelp = "no help defined";

// Writes the help text as the web command list shows it.
void writeHelpHtml(std::ostream& out, const std::string& text) {
    // Counts by index because the link branch consumes many characters at once and moves i itself.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out << "&lt;";
        } else if (c == '{') {
            // The brace stays visible inside the tag, so "{ping: 1}" comes out as a code span with
            // its braces.
            out << "<code>{";
        } else if (c == '}') {
            out << "}</code>";
        } else if (c == '\n') {
            out << "<br>";
        } else if (text.compare(i, 5, "http:") == 0) {
            // The link reaches to the next space, newline or end of text, so punctuation right
            // behind an address becomes part of it. "https:" does not get here, as its fifth
            // character is not a colon.
            std::size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\n')
                ++end;
            out << "<a href=\"" << text.substr(i, end - i) << "\">";
            std::size_t shown = i;
            if (text.size() - i > 30 && text.compare(i, kDocumentationPrefix.size(), kDocumentationPrefix.rawData()) == 0)
                shown += kDocumentationPrefix.size();
            bool hiding = false;
            for (std::size_t j = shown; j < end; ++j) {
                // Everything from the first '#' on is hidden, except when '#' is the very first
                // character shown.
                if (text[j] == '#' && j > shown)
                    hiding = true;
                if (hiding)
                    continue;
                out << (text[j] == '+' ? ' ' : text[j]);
            }
            out << "</a>";
            // The loop's own increment then lands on end, so the space or newline that closed the
            // link is written by its own branch.
            i = end - 1;
        } else {
            out << c;
        }
    }
}

// A client without a transport (the in-process client) is local.
bool isLocalConnection(const ClientBasic& client) {
    if (!client.hasRemote())
        return true;
    const std::string host = client.getRemote().host();
    return host == "localhost" || host == "::1" || StringData(host).startsWith("127.");
}

}  // namespace

// Null pointers as constant initializers make registration independent of the order in which
// global command objects are constructed: the first constructor to run creates the maps.
Command::CommandMap* Command::commandsByName = nullptr;
Command::CommandMap* Command::commandsByBestName = nullptr;
// Remains null as long as no command asks for the web interface, so users of it must test the
// pointer first.
Command::CommandMap* Command::webCommands = nullptr;

Command::Command(StringData commandName, bool webUI, StringData oldName)
    : Command(commandName, CommandProperties{.webUI = webUI, .oldName = oldName}) {}

Command::Command(StringData commandName, const CommandProperties& properties)
    : name(commandName.toString()), _properties(properties) {
    // oldName is a view of the caller's characters, which may not live as long as the command, so
    // it is not kept. The code below reads it from the parameter instead.
    _properties.oldName = StringData();
    if (!commandsByName || !commandsByBestName) {
        if (!commandsByName)
            commandsByName = new CommandMap;
        if (!commandsByBestName)
            commandsByBestName = new CommandMap;
    }
    // One search of the name map both detects a second command of the name
    // and places this one.
    const auto [byName, added] = commandsByName->try_emplace(name, this);
    // The later command wins in both maps. The name may also have been taken by another command's
    // old name, which gives the same warning.
    if (!added) {
        log() << "warning: 2 commands with name: " << name;
        byName->second = this;
    }
    commandsByBestName->insert_or_assign(name, this);
    if (properties.webUI) {
        if (!webCommands)
            webCommands = new CommandMap;
        webCommands->insert_or_assign(name, this);
    }
    // Entered in commandsByName only, so the command can be found by its old name but is listed
    // once by its best name. An entry already there is replaced without a warning.
    if (!properties.oldName.empty())
        commandsByName->insert_or_assign(properties.oldName.toString(), this);
}

// On database "test", {count: "c"} gives "test.c", while {ping: 1} and an empty document give
// plain "test". A result without a dot means the whole database to parseResourcePattern.
std::string Command::parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const {
    const BSONElement first = cmdObj.firstElement();
    if (first.type() != String)
        return dbname;
    return dbname + '.' + std::string(first.valuestr());
}

// Only an object counts, and "query" goes before "q": {query: 5, q: {x: 1}} gives {x: 1}. With
// neither, the result is the empty query.
BSONObj Command::extractQuery(const BSONObj& cmdObj) {
    const BSONElement query = cmdObj.getField("query");
    if (query.type() == Object)
        return query.embeddedObject();
    const BSONElement q = cmdObj.getField("q");
    if (q.type() == Object)
        return q.embeddedObject();
    return BSONObj();
}

void Command::help(std::ostream& help) const {
    help << kNoHelp;
}

Status Command::checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) {
    std::vector<Privilege> privileges;
    addRequiredPrivileges(dbname, cmdObj, &privileges);
    AuthorizationSession* const session = client->getAuthorizationSession();
    // The oplog check comes first and its status is returned as it is, so a refusal there is not
    // reduced to the general "unauthorized" below.
    for (const Privilege& privilege : privileges) {
        const Status oplog = session->checkAuthForOplogWrite(privilege.getResourcePattern(), privilege.getActions());
        if (!oplog.isOK())
            return oplog;
    }
    if (session->isAuthorizedForPrivileges(privileges))
        return Status::OK();
    // The short text suffices because decideAuthorization replaces the message of an Unauthorized
    // status with one that names the database and the command.
    return Status(ErrorCode::Unauthorized, "unauthorized");
}

void Command::redactForLogging(MutableDocument* cmdObj) {
    (void)cmdObj;
}

void Command::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj, std::vector<Privilege>* out) {
    (void)dbname;
    (void)cmdObj;
    (void)out;
    // Every command must override this, if only with an empty body to say it needs no privilege.
    // Authorization asks for privileges only when it is enabled, so a missing override goes
    // unnoticed while it is off.
    fassertFailed(16940);
}

std::vector<BSONObj> Command::stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) {
    (void)dbname;
    (void)cmdObj;
    return {};
}

ResourcePattern Command::parseResourcePattern(const std::string& dbname, const BSONObj& cmdObj) const {
    std::string ns = parseNamespace(dbname, cmdObj);
    // parseNamespace may be overridden, and the pattern follows the command's own answer. "test"
    // gives the database pattern, "test.c" the exact namespace.
    if (ns.find('.') == std::string::npos)
        return ResourcePattern::forDatabaseName(ns);
    return ResourcePattern::forExactNamespace(NamespaceString(ns));
}

std::string Command::parseFullyQualifiedNamespace(const std::string& dbname, const BSONObj& cmdObj) {
    (void)dbname;
    const BSONElement first = cmdObj.firstElement();
    if (first.type() == String) {
        const std::string ns = first.valuestr();
        // Splits at the first dot, so in "test.a.b" the collection to be checked is "a.b".
        const std::size_t dot = ns.find('.');
        if (dot != std::string::npos && NamespaceString::isValidCollectionName(StringData(ns).substr(dot + 1)))
            return ns;
        // Lets an oplog namespace through even if its collection part failed the name check above.
        if (NamespaceString::isOplogNamespace(ns))
            return ns;
    }
    uassertFailed(17005,
              std::string("Main argument to ") + first.fieldName() +
                  " must be a fully qualified namespace string.  Found: " + first.toString(false));
}

void Command::logIfSlow(const Timer& timer, const std::string& msg) {
    const long long ms = timer.millis();
    // Strictly above the threshold: with 100, an operation of 100 ms is not logged and one of 101
    // ms is.
    if (ms > serverGlobalParams.slowOpThresholdMs)
        log() << msg << " took " << ms << " ms.";
}

void Command::writeWebHelpRow(std::ostream& out) const {
    // The help is collected first and not streamed straight to out, because it has to be compared
    // with the default text and escaped.
    std::stringstream helpText;
    help(helpText);
    out << "\n<tr><td>";
    const bool web = webCommands && webCommands->count(name);
    if (web)
        out << "<a href=\"/" << name << "?text=1\">";
    out << name;
    if (web)
        out << "</a>";
    out << "</td>\n"
        << "<td>";
    const int lock = lockType();
    if (lock == static_cast<int>(LockType::kRead))
        out << "R ";
    if (lock == static_cast<int>(LockType::kWrite))
        out << "W ";
    if (slaveOk())
        out << "S ";
    if (adminOnly())
        out << "A";
    if (lockGlobally())
        out << " lockGlobally ";
    out << "</td>"
        << "<td>";
    if (helpText.str() != kNoHelp)
        writeHelpHtml(out, helpText.str());
    out << "</td>"
        << "</tr>\n";
}

// Finds a command by its own or its old name. Null means an unknown name or that nothing has
// registered yet, and the caller must test for it.
Command* Command::findCommand(StringData commandName) {
    if (!commandsByName)
        return nullptr;
    const auto it = commandsByName->find(commandName.toString());
    return it == commandsByName->end() ? nullptr : it->second;
}

int Command::lockTypeOfCommand(StringData commandName) {
    const Command* c = findCommand(commandName);
    // An unknown name is given the write lock, the strongest answer, so a caller never runs with
    // too weak a lock on account of a name not found.
    return c ? c->lockType() : static_cast<int>(LockType::kWrite);
}

void Command::appendCommandStatus(BSONObjBuilder& result, bool ok, const std::string& errmsg) {
    const BSONObj soFar = result.snapshotView();
    // Read before anything is appended, since an append may move the builder's buffer and leave
    // the view stale. Fields the command has set itself are kept, and only missing ones are added.
    const bool hasErrmsg = soFar.hasFieldNamed("errmsg");
    if (!soFar.hasFieldNamed("ok"))
        result.append("ok", ok ? 1.0 : 0.0);
    if (!ok && !hasErrmsg)
        result.append("errmsg", errmsg);
}

bool Command::appendCommandStatus(BSONObjBuilder& result, const Status& status) {
    appendCommandStatus(result, status.isOK(), status.reason());
    // Takes a new snapshot because the call above may have appended. A code the command gave
    // itself stays in place.
    if (!status.isOK() && !result.snapshotView().hasFieldNamed("code"))
        result.append("code", static_cast<int>(status.code()));
    return status.isOK();
}

Status Command::getStatusFromCommandResult(const BSONObj& result) {
    const BSONElement ok = result.getField("ok");
    // A reply without "ok" is malformed, which is kept apart from a command that ran and failed.
    if (ok.eoo())
        return Status(ErrorCode::CommandResultSchemaViolation, "No \"ok\" field in command result " + result.toString());
    if (ok.trueValue())
        return Status::OK();
    // A missing code reads as 0 and becomes UnknownError, so {ok: 0} still yields a failure, while
    // {ok: 0, code: 59} keeps 59.
    int code = result.getField("code").numberInt();
    if (code == 0)
        code = ErrorCode::UnknownError;
    const BSONElement errmsg = result.getField("errmsg");
    std::string reason;
    if (errmsg.type() == String)
        reason = errmsg.valuestr();
    else if (!errmsg.eoo())
        reason = errmsg.toString();
    return Status(static_cast<ErrorCode::Error>(code), reason);
}

// The short way needs the first field spelled exactly as the command's own name. A request under
// the old name is always rebuilt.
BSONObj Command::redactedCopy(StringData dbname, const BSONObj& cmdObj) {
    // Every request of a command is redacted for the operation's record:
    // where the command's own pass would change nothing, its rebuilt copy
    // would hold the same bytes.
    if (_redactionCoveredByCommonSecrets && cmdObj.firstElement().fieldNameSlice() == name)
        return redactedCommandForDatabase(dbname, cmdObj);
    return redactedCopyRebuilt(dbname, cmdObj);
}

// The common secrets are removed first, then the command's own pass edits the mutable copy. The
// request itself stays unchanged.
BSONObj Command::redactedCopyRebuilt(StringData dbname, const BSONObj& cmdObj) {
    MutableDocument copy(redactedCommandForDatabase(dbname, cmdObj));
    redactForLogging(&copy);
    return copy.getObject();
}

namespace {

// The gates stand in order: admin database, then privileges if authorization is enabled, then the
// localhost rule. fromRepl lifts only the first.
Status decideAuthorization(Command* c,
                           ClientBasic* client,
                           const std::string& dbname,
                           const BSONObj& cmdObj,
                           bool fromRepl) {
    if (c->adminOnly() && !fromRepl && dbname != "admin")
        return Status(ErrorCode::Unauthorized, c->name + " may only be run against the admin database.");
    AuthorizationSession* session = client->getAuthorizationSession();
    if (session->getAuthorizationManager().isAuthEnabled()) {
        const Status status = c->checkAuthForCommand(client, dbname, cmdObj);
        // The request goes into the message redacted, because that text is both logged and
        // returned. Statuses with other codes pass through unchanged.
        if (status.code() == ErrorCode::Unauthorized)
            return Status(ErrorCode::Unauthorized,
                          "not authorized on " + dbname + " to execute command " +
                              c->redactedCopy(dbname, cmdObj).toString());
        return status;
    }
    if (c->adminOnly() && c->requiresLocalHostWithoutAuth(cmdObj) && !isLocalConnection(*client))
        return Status(ErrorCode::Unauthorized, c->name + " must run from localhost when running db without auth");
    return Status::OK();
}

}  // namespace

// c must not be null. The closure given to the audit call refers to this call's parameters, so it
// may be used only until that call returns.
Status Command::checkAuthorization(Command* c,
                                   ClientBasic* client,
                                   const std::string& dbname,
                                   const BSONObj& cmdObj,
                                   bool fromRepl) {
    const Status status = decideAuthorization(c, client, dbname, cmdObj, fromRepl);
    if (!status.isOK())
        log() << status.toString();
    // The base rule of the command's namespace, which never throws: a
    // command's own parser may refuse the document, and does so later.
    auditCommandAuthorization(client, NamespaceString(c->Command::parseNamespace(dbname, cmdObj)),
                              [c, &dbname, &cmdObj] { return c->redactedCopy(dbname, cmdObj); }, status.code());
    return status;
}

}  // namespace telvo
