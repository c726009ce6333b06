// User: the in-memory form of one principal: its name, credentials, the
// roles granted to it directly and the privileges it holds through them.
// Built and cached by the AuthorizationManager; every connection that
// authenticated as the user points to the same object.
//
// Once the cache hands a user out its content is frozen: a change is made
// on a clone that replaces it. Many threads read a shared user at once.
// The validity flag is atomic and goes only from valid to invalid; the
// reference count is plain and is touched only under the manager's cache
// mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"

namespace telvo {

class User {
public:
    struct Credentials {
        // The challenge-response password digest as stored; empty when none.
        // Password-equivalent: it is never logged or shown.
        std::string password;
        // Authenticated outside the database (users of "$external").
        bool isExternal = false;
    };

    explicit User(const UserName& name);
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // A new valid user with no references and the same content; owned by
    // the caller.
    User* clone() const;

    const UserName& getName() const {
        return _name;
    }
    RoleNameIterator getRoles() const {
        return makeRoleNameIterator(_roles.begin(), _roles.end());
    }
    bool hasRole(const RoleName& role) const {
        return _roles.count(role) > 0;
    }
    const Credentials& getCredentials() const {
        return _credentials;
    }
    // Some stored pattern has this match type; a look-up of any other type
    // finds nothing.
    bool holdsMatchType(MatchType matchType) const {
        return (_matchTypesHeld & (std::uint32_t{1} << static_cast<int>(matchType))) != 0;
    }
    // A bit per match type (1 << type) of which some stored pattern has.
    std::uint32_t matchTypesHeld() const {
        return _matchTypesHeld;
    }
    // The actions stored under exactly this pattern; no pattern matching.
    ActionSet getActionsForResource(const ResourcePattern& resource) const;
    ActionSet getActionsForResource(const ResourcePatternKey& resource) const;
    uint32_t getSchemaVersion() const {
        return _schemaVersion;
    }
    bool isDatabaseProbed(StringData dbname) const;
    bool isValid() const {
        return _isValid.load() == 1;
    }
    uint32_t getRefCount() const {
        return _refCount;
    }

    void setCredentials(const Credentials& credentials) {
        _credentials = credentials;
    }
    void setRoles(RoleNameIterator roles);
    void addRole(const RoleName& role) {
        _roles.insert(role);
    }
    void addRoles(const std::vector<RoleName>& roles);
    // Merges into the entry on the same pattern.
    void addPrivilege(const Privilege& privilege);
    void addPrivileges(const PrivilegeVector& privileges);
    // Replaces every privilege; a later one on a pattern replaces an earlier.
    void setPrivileges(const PrivilegeVector& privileges);
    void markLegacySchema() {
        _schemaVersion = 1;
    }
    void markDatabaseProbed(StringData dbname);

    void incrementRefCount() {
        ++_refCount;
    }
    void decrementRefCount() {
        --_refCount;
    }
    void invalidate() {
        _isValid.store(0);
    }

    // Every stored privilege, in no particular order.
    PrivilegeVector getPrivileges() const;

private:
    using PrivilegeTable = std::unordered_map<ResourcePattern, Privilege, ResourcePatternHash, ResourcePatternEqual>;
    // A slot of _index: an entry of _privileges and the hash of its pattern
    // under indexHash; a null entry is an empty slot.
    struct IndexSlot {
        std::size_t hash;
        const PrivilegeTable::value_type* entry;
    };

    // Records a new entry of _privileges in _index, growing it as needed.
    void indexEntry(const PrivilegeTable::value_type& entry);
    // Builds _index anew from _privileges.
    void rebuildIndex();
    // Puts the entry in the first free slot from its hash on; _index has
    // one to spare.
    void placeInIndex(const PrivilegeTable::value_type& entry);

    UserName _name;
    PrivilegeTable _privileges;
    // Beside a table too large to walk, an open-addressed index of its
    // entries (a power of two of slots, at most half of them used), probed
    // without the table's division and node chain. An entry's address stays
    // valid until the table is cleared, and its actions are read through
    // it, so a merge into an entry needs no change here. Empty while the
    // table is walked.
    std::vector<IndexSlot> _index;
    // A bit per match type (1 << type) of which _privileges holds a pattern:
    // a look-up of any other type is answered without hashing.
    std::uint32_t _matchTypesHeld = 0;
    std::unordered_set<RoleName> _roles;
    std::vector<std::string> _probedDatabases;
    Credentials _credentials;
    uint32_t _schemaVersion = 3;
    uint32_t _refCount = 0;
    std::atomic<uint32_t> _isValid{1};
};

}  // namespace telvo
