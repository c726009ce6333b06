// Privilege: a set of actions allowed on the resources a pattern matches.
// PrivilegeVector: privileges in the order their patterns were first seen;
// one built through addPrivilegeToPrivilegeVector holds at most one
// privilege per pattern.
//
// Plain values used by one thread at a time.
#pragma once

#include <vector>

#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/resource_pattern.h"

namespace telvo {

class Privilege;
using PrivilegeVector = std::vector<Privilege>;

class Privilege {
public:
    Privilege(const ResourcePattern& resource, const ActionType& action);
    Privilege(const ResourcePattern& resource, const ActionSet& actions)
        : _resource(resource), _actions(actions) {}

    const ResourcePattern& getResourcePattern() const {
        return _resource;
    }
    const ActionSet& getActions() const {
        return _actions;
    }

    void addActions(const ActionSet& actionsToAdd) {
        _actions.addAllActionsFromSet(actionsToAdd);
    }
    void removeActions(const ActionSet& actionsToRemove) {
        _actions.removeAllActionsFromSet(actionsToRemove);
    }
    bool includesAction(const ActionType& action) const {
        return _actions.contains(action);
    }
    bool includesActions(const ActionSet& actions) const {
        return _actions.isSupersetOf(actions);
    }

    // Widens the first element on the same pattern, or appends a copy.
    static void addPrivilegeToPrivilegeVector(PrivilegeVector* privileges, const Privilege& privilegeToAdd);

private:
    ResourcePattern _resource;
    ActionSet _actions;
};

}  // namespace telvo
