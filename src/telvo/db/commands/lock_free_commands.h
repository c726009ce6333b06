// Bases of the many small commands that take no lock and may run on any
// member: OpenLockFreeCommand needs no privilege at all; ClusterActionCommand
// needs one action on the cluster resource when authorization is on. Each
// takes the rest of its properties from its subclass. Plain Command
// subclasses; see commands.h.
#pragma once

#include <string>
#include <vector>

#include "telvo/db/commands/commands.h"

namespace telvo {

// The given properties with the lock and placement of a command that takes
// no lock and may run on any member.
inline CommandProperties lockFreeProperties(const CommandProperties& properties) {
    return properties.running(LockType::kNone, true);
}

class OpenLockFreeCommand : public Command {
public:
    explicit OpenLockFreeCommand(StringData name, const CommandProperties& properties = {})
        : Command(name, lockFreeProperties(properties)) {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
};

class ClusterActionCommand : public Command {
public:
    // action is what the caller must hold on the cluster; properties say
    // the rest (admin-only, web, old name), but for the lock and placement.
    ClusterActionCommand(StringData name, const ActionType& action, const CommandProperties& properties = {})
        : Command(name, lockFreeProperties(properties)), _action(action) {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), _action));
    }

private:
    const ActionType _action;
};

}  // namespace telvo
