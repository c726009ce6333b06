// CollectionReadCommand: the base of the diagnostic commands that read one
// collection under its database's read lock, may run on any member and ask
// for one action on the collection's resource (the exact namespace the first
// element names, else the database). A plain Command subclass; see
// commands.h.
#pragma once

#include <string>
#include <vector>

#include "telvo/db/commands/commands.h"

namespace telvo {

class Database;

class CollectionReadCommand : public Command {
public:
    // properties say the rest, but for the lock and placement.
    CollectionReadCommand(StringData name, const ActionType& action, const CommandProperties& properties = {})
        : Command(name, properties.running(LockType::kRead, true)), _action(action) {}
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), _action));
    }

private:
    const ActionType _action;
};

// The database the dispatcher opened for the run of a command whose lock
// type asks for a lock; a failed assertion elsewhere.
Database& commandDatabase();

}  // namespace telvo
