// Command: the base of every database command. Each command is one object
// of a class derived from Command, built once for the life of the process
// (a static object, or a named initializer's object for the test-only
// commands); its constructor enters it in the process-wide registry by its
// name and, optionally, one old name. The command dispatcher looks commands
// up by name, reads their virtual properties (lock, placement, counting,
// oplog logging), checks authorization with checkAuthorization and calls
// run under the lock the command asks for.
//
// A command states what it answers the dispatcher with (its lock, where it
// may run, whether it is logged and counted, its web flag and old name) once,
// as the CommandProperties its constructor passes; the property slots answer
// from them. The slots stay virtual for the few commands whose answer is
// computed.
//
// The registry is filled on one thread (static construction and the
// initializer graph) and is only read afterwards, without a lock. The maps
// are never freed and never own a command. The property slots answer
// constants and are safe from any thread; run is called under the lock
// lockType and lockGlobally ask for.
//
// This unit also holds the reply convention every command follows ("ok" as
// a double, on failure "errmsg" and, from a Status, "code") and the
// authorization check every invocation passes before it runs.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;
class Client;
class ClientBasic;
class MutableDocument;
class Timer;

// The server parameter "enableTestCommands": non-zero makes the test-only
// commands exist. Settable at start-up only.
extern int enableTestCommands;

// The lock the dispatcher holds for the whole of a command's run. Its value
// is the number lockType answers and a help reply shows.
enum class LockType : int {
    kRead = -1,
    kNone = 0,
    kWrite = 1,
};

// What a command answers the dispatcher with whatever the invocation: one
// field a property slot of Command, in slot order, then the registration's
// web flag and old name. A field left out keeps the base's answer; the lock
// and slaveOk, which the base does not answer of itself, are the cautious
// ones when left out: the write lock, on a primary only.
struct CommandProperties {
    LockType lock = LockType::kWrite;
    bool lockGlobally = false;
    bool adminOnly = false;
    bool slaveOk = false;
    bool slaveOverrideOk = false;
    bool logTheOp = false;
    bool affectsCommandCounter = true;
    bool entersMaintenanceMode = false;
    bool allowedInMaintenance = true;
    // Listed among the web interface's commands.
    bool webUI = false;
    // A second name the command is found by; empty for none. Read by the
    // constructor only.
    StringData oldName = StringData();

    // These properties with the lock and slaveOk answer given: what a base
    // class fixes for every subclass.
    CommandProperties running(LockType lockType, bool onSecondaries) const {
        CommandProperties fixed = *this;
        fixed.lock = lockType;
        fixed.slaveOk = onSecondaries;
        return fixed;
    }
};

class Command {
public:
    // Orders names exactly as std::less<std::string> does. Most names differ
    // in their first byte, so that byte is compared in line first (an empty
    // name's is its terminating '\0', which sorts it first as it should);
    // names that share it are compared whole.
    struct NameLess {
        bool operator()(const std::string& a, const std::string& b) const noexcept {
            const unsigned char aFirst = a[0];
            const unsigned char bFirst = b[0];
            if (aFirst != bFirst)
                return aFirst < bFirst;
            return a < b;
        }
    };
    using CommandMap = std::map<std::string, Command*, NameLess>;

    // Registers this object under name (replacing an earlier holder, with
    // the warning line "warning: 2 commands with name: <name>"), in the web
    // list when properties.webUI, and under properties.oldName too when it
    // is not empty.
    Command(StringData name, const CommandProperties& properties);
    // The same registration for a command of the base's properties but its
    // web flag and old name, which answers lockType and slaveOk itself.
    explicit Command(StringData name, bool webUI = false, StringData oldName = StringData());
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    // Leaves the registry untouched.
    virtual ~Command() = default;

    const std::string name;

    // Slot 0: the namespace the command works on: "<db>.<first value>" when
    // the first element is a string (the value up to its first NUL), else
    // the database name.
    virtual std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const;

    // Slot 1: runs the command; false is a failure, with errmsg set.
    virtual bool run(const std::string& dbname,
                     BSONObj& cmdObj,
                     int options,
                     std::string& errmsg,
                     BSONObjBuilder& result,
                     bool fromRepl) = 0;

    // Slot 2: -1 the read lock, 0 no lock, 1 the write lock (LockType).
    virtual int lockType() const {
        return static_cast<int>(_properties.lock);
    }
    // Slot 3: the global lock of lockType instead of the database's.
    virtual bool lockGlobally() const {
        return _properties.lockGlobally;
    }
    // Slot 4: only against the "admin" database.
    virtual bool adminOnly() const {
        return _properties.adminOnly;
    }
    // Slot 5: with authorization disabled, an admin-only command must come
    // from a local connection.
    virtual bool requiresLocalHostWithoutAuth(const BSONObj& cmdObj) const {
        (void)cmdObj;
        return false;
    }
    // Slot 6: may run on a member that is not primary.
    virtual bool slaveOk() const {
        return _properties.slaveOk;
    }
    // Slot 7: may run on a non-primary member when the request has the
    // slave-ok option.
    virtual bool slaveOverrideOk() const {
        return _properties.slaveOverrideOk;
    }
    // Slot 8: a successful run not from replication is written to the
    // oplog as an operation "c".
    virtual bool logTheOp() {
        return _properties.logTheOp;
    }
    // Slot 9: counted in the command counter.
    virtual bool affectsCommandCounter() const {
        return _properties.affectsCommandCounter;
    }
    // Slot 10: the help text.
    virtual void help(std::ostream& help) const;
    // Slot 11: OK when the client may run this invocation, else
    // Unauthorized "unauthorized". The base checks the privileges
    // addRequiredPrivileges declares.
    virtual Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj);
    // Slot 12: blanks the secrets of a copy of the command document before
    // it is logged or quoted in a message. The base does nothing.
    virtual void redactForLogging(MutableDocument* cmdObj);
    // Slot 13: a replica-set member enters maintenance mode while it runs.
    virtual bool entersMaintenanceMode() const {
        return _properties.entersMaintenanceMode;
    }
    // Slot 14: false refuses it while the member is neither primary nor
    // secondary.
    virtual bool allowedInMaintenance() const {
        return _properties.allowedInMaintenance;
    }
    // Slot 16: appends what the base checkAuthForCommand requires. The base
    // ends the process (fatal assertion 16940): a command that keeps the
    // base check declares its privileges.
    virtual void addRequiredPrivileges(const std::string& dbname,
                                       const BSONObj& cmdObj,
                                       std::vector<Privilege>* out);
    // Slot 17: stops the index builds the command conflicts with and
    // returns their specifications. The base stops none.
    virtual std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj);

    // The pattern the command's privileges apply to: the exact namespace
    // when parseNamespace gives one with a '.', else the database.
    ResourcePattern parseResourcePattern(const std::string& dbname, const BSONObj& cmdObj) const;

    // The first element's string when it is a full namespace (a valid
    // collection part after the first '.', or "local.oplog.rs" or
    // "local.oplog.$main"); else user error 17005.
    static std::string parseFullyQualifiedNamespace(const std::string& dbname, const BSONObj& cmdObj);

    // The filter of a command document: "query" when it is an object, else
    // "q" when it is one, else an empty document.
    static BSONObj extractQuery(const BSONObj& cmdObj);

    // Logs text, " took ", the milliseconds and " ms." when the timer's
    // whole milliseconds exceed the slow-operation threshold.
    static void logIfSlow(const Timer& cmdTimer, const std::string& msg);

    // This command's row of the web interface's HTML command list.
    void writeWebHelpRow(std::ostream& out) const;

    // The command of that primary or old name (exact match), or null.
    static Command* findCommand(StringData name);
    // The lock type of the named command; 1 when there is none.
    static int lockTypeOfCommand(StringData name);

    // Appends "ok" (1.0 or 0.0) unless present, and on failure "errmsg"
    // unless present (an empty message too).
    static void appendCommandStatus(BSONObjBuilder& result, bool ok, const std::string& errmsg);
    // The same for a Status, with "code" on failure unless present; returns
    // whether the status is OK.
    static bool appendCommandStatus(BSONObjBuilder& result, const Status& status);
    // The Status a command reply stands for: CommandResultSchemaViolation
    // without "ok"; OK when "ok" is true; else "code" (UnknownError for 0
    // or none) with "errmsg" (its string, another type's text with its
    // field name, empty when absent).
    static Status getStatusFromCommandResult(const BSONObj& result);

    // Whether the dispatcher may run c for this invocation: the admin-only
    // rule, then the command's check when authorization is on, else the
    // local-connection rule. A refusal is logged; every decision is handed
    // to the audit hook with the redacted command document.
    static Status checkAuthorization(Command* c,
                                     ClientBasic* client,
                                     const std::string& dbname,
                                     const BSONObj& cmdObj,
                                     bool fromRepl);

    // The checks and the locking around one run of c (command_dispatcher.cpp);
    // fills result.
    static void execCommand(Command* c,
                            Client& client,
                            int queryOptions,
                            const char* ns,
                            BSONObj& cmdObj,
                            BSONObjBuilder& result,
                            bool fromRepl);

    // A copy of cmdObj, run on database dbname, fit for a log line or a
    // message: the command's own redactForLogging, the secrets every command
    // hides at any depth, and no value at all of a command on credentials
    // (redactedCommandForDatabase).
    BSONObj redactedCopy(StringData dbname, const BSONObj& cmdObj);
    // The same copy, always with the command's own redactForLogging run over
    // it: the plain road that redactedCopy, which leaves that pass out where
    // the command declared it to change nothing, must agree with.
    BSONObj redactedCopyRebuilt(StringData dbname, const BSONObj& cmdObj);

    // Every primary and old name; what name lookup uses.
    static CommandMap* commandsByName;
    // Primary names only.
    static CommandMap* commandsByBestName;
    // The commands built with the web flag; null until the first.
    static CommandMap* webCommands;

protected:
    // For the constructor of a command whose redactForLogging hides nothing
    // that redactedCommandForDatabase has not hidden already in a document
    // whose first field is the command's name (as every document the
    // dispatcher runs it for is): redactedCopy then gives such a document
    // without the command's own pass. A command that says nothing keeps
    // the pass for every document.
    void declareRedactionCoveredByCommonSecrets() {
        _redactionCoveredByCommonSecrets = true;
    }

private:
    // Without the old name, which only the constructor reads.
    CommandProperties _properties;
    bool _redactionCoveredByCommonSecrets = false;
};

}  // namespace telvo
