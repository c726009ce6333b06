#include "telvo/db/auth/user.h"

#include <algorithm>

namespace telvo {

namespace {

std::uint32_t matchTypeBit(MatchType matchType) {
    return std::uint32_t{1} << static_cast<int>(matchType);
}

// Up to this many stored patterns a look-up walks them, comparing the match
// type and the text's length before its bytes: most users hold a few
// privileges, and hashing the text and reducing the hash to a bucket costs
// more than the walk.
constexpr std::size_t kWalkedPrivilegesMax = 8;

}  // namespace

User::User(const UserName& name) : _name(name) {}

User* User::clone() const {
    User* copy = new User(_name);
    copy->_privileges = _privileges;
    copy->_matchTypesHeld = _matchTypesHeld;
    copy->_roles = _roles;
    copy->_probedDatabases = _probedDatabases;
    copy->_credentials = _credentials;
    copy->_schemaVersion = _schemaVersion;
    return copy;
}

ActionSet User::getActionsForResource(const ResourcePattern& resource) const {
    return getActionsForResource(ResourcePatternKey{resource.matchType(), resource.ns().ns()});
}

ActionSet User::getActionsForResource(const ResourcePatternKey& resource) const {
    if (!holdsMatchType(resource.matchType))
        return ActionSet();
    if (_privileges.size() <= kWalkedPrivilegesMax) {
        for (const auto& [pattern, privilege] : _privileges) {
            if (ResourcePatternEqual()(resource, pattern))
                return privilege.getActions();
        }
        return ActionSet();
    }
    const auto it = _privileges.find(resource);
    return it == _privileges.end() ? ActionSet() : it->second.getActions();
}

bool User::isDatabaseProbed(StringData dbname) const {
    return std::find(_probedDatabases.begin(), _probedDatabases.end(), dbname.toString()) != _probedDatabases.end();
}

void User::setRoles(RoleNameIterator roles) {
    _roles.clear();
    while (roles.more())
        _roles.insert(roles.next());
}

void User::addRoles(const std::vector<RoleName>& roles) {
    _roles.insert(roles.begin(), roles.end());
}

void User::addPrivilege(const Privilege& privilege) {
    const auto it = _privileges.find(privilege.getResourcePattern());
    if (it == _privileges.end()) {
        _privileges.emplace(privilege.getResourcePattern(), privilege);
        _matchTypesHeld |= matchTypeBit(privilege.getResourcePattern().matchType());
    }
    else
        it->second.addActions(privilege.getActions());
}

void User::addPrivileges(const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges)
        addPrivilege(privilege);
}

void User::setPrivileges(const PrivilegeVector& privileges) {
    _privileges.clear();
    _matchTypesHeld = 0;
    for (const Privilege& privilege : privileges) {
        _privileges.insert_or_assign(privilege.getResourcePattern(), privilege);
        _matchTypesHeld |= matchTypeBit(privilege.getResourcePattern().matchType());
    }
}

void User::markDatabaseProbed(StringData dbname) {
    if (!isDatabaseProbed(dbname))
        _probedDatabases.push_back(dbname.toString());
}

PrivilegeVector User::getPrivileges() const {
    PrivilegeVector privileges;
    for (const auto& entry : _privileges)
        privileges.push_back(entry.second);
    return privileges;
}

}  // namespace telvo
