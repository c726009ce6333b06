/*
 * Combines privileges by resource pattern, so granting insert where find is already held widens
 * one entry.
 */
#include "telvo/db/auth/privilege.h"

namespace telvo {

Privilege::Privilege(const ResourcePattern& resource, const ActionType& action) : _resource(resource) {
    _actions.addAction(action);
}

void Privilege::addPrivilegeToPrivilegeVector(PrivilegeVector* privileges, const Privilege& privilegeToAdd) {
    for (Privilege& privilege : *privileges) {
        if (privilege.getResourcePattern() == privilegeToAdd.getResourcePattern()) {
            privilege.addActions(privilegeToAdd.getActions());
            // Stopping at the first match relies on patterns being unique in the vector.
            return;
        }
    }
    privileges->push_back(privilegeToAdd);
}

}  // namespace telvo
