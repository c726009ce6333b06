// ReplSetCommand: the base of every replica-set command. Its commands take no
// lock through the framework (each takes what it needs), run only against
// the admin database, may run on a secondary and are never written to the
// oplog. check() is the readiness test most of them run first: it refuses a
// server not in replica-set mode or whose replica-set object does not exist
// yet, and says why. It runs on the connection's thread without the
// replica-set lock. Concrete commands declare their own privileges.
#pragma once

#include <ostream>
#include <string>

#include "telvo/db/commands/commands.h"

namespace telvo {

class BSONObjBuilder;

class ReplSetCommand : public Command {
public:
    // properties say the rest (web), but for the lock and placement: no
    // lock, admin only, on any member.
    explicit ReplSetCommand(const char* name, CommandProperties properties = {})
        : Command(name, replSetProperties(properties)) {}

    void help(std::ostream& help) const override {
        help << "internal";
    }

protected:
    // True when the command may go on. False with errmsg set, and with
    // "startupStatus" and "info" appended to result as the case has them.
    bool check(std::string& errmsg, BSONObjBuilder& result);

private:
    static CommandProperties replSetProperties(CommandProperties properties) {
        properties.adminOnly = true;
        return properties.running(LockType::kNone, true);
    }
};

}  // namespace telvo
