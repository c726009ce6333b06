// Bases of the many small commands that take no lock and may run on any
// member: OpenLockFreeCommand needs no privilege at all; ClusterActionCommand
// needs one action on the cluster resource when authorization is on, and
// may be admin-only. Plain Command subclasses; see commands.h.
#pragma once

#include <string>
#include <vector>

#include "telvo/db/commands/commands.h"

namespace telvo {

class OpenLockFreeCommand : public Command {
public:
    using Command::Command;
    int lockType() const override {
        return 0;
    }
    bool slaveOk() const override {
        return true;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
};

class ClusterActionCommand : public Command {
public:
    // action is what the caller must hold on the cluster.
    ClusterActionCommand(StringData name, const ActionType& action, bool adminOnly, bool webUI = false,
                         StringData oldName = StringData())
        : Command(name, webUI, oldName), _action(action), _adminOnly(adminOnly) {}
    int lockType() const override {
        return 0;
    }
    bool slaveOk() const override {
        return true;
    }
    bool adminOnly() const override {
        return _adminOnly;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), _action));
    }

private:
    const ActionType _action;
    const bool _adminOnly;
};

}  // namespace telvo
