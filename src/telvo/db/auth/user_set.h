// UserSet: the users one connection is authenticated as, at most one per
// database. Each pointer stands for one reference the owning session
// acquired from the AuthorizationManager; every pointer the set hands back
// on replacement or removal carries that reference back to the caller, who
// releases it. The set itself counts and releases nothing.
//
// Occupied slots come first, in insertion order, except that a removal
// moves the last user into the removed user's slot; vacated slots hold null
// and are reused. Every change to the set gives it a new version. Used by
// its connection's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "telvo/db/auth/role_name.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class User;

class UserSet {
public:
    using iterator = std::vector<User*>::iterator;

    UserSet() : _usersEnd(_users.begin()) {}
    UserSet(const UserSet&) = delete;
    UserSet& operator=(const UserSet&) = delete;

    // Takes the place of the user of the same database, which is returned;
    // null when there was none.
    User* add(User* user);
    User* removeByDBName(StringData dbname);
    // At an occupied position; returns the user that was there.
    User* replaceAt(iterator it, User* replacement);
    // Moves the last user into the position; returns the user that was there.
    User* removeAt(iterator it);
    User* lookup(const UserName& name) const;
    User* lookupByDBName(StringData dbname) const;
    UserNameIterator getNames() const;

    iterator begin() {
        return _users.begin();
    }
    iterator end() {
        return _usersEnd;
    }
    bool empty() const {
        return _usersEnd == _users.begin();
    }
    // Differs from every earlier version once a user was added, replaced or
    // removed.
    std::uint64_t version() const {
        return _version;
    }

private:
    std::vector<User*>::const_iterator findByDBName(StringData dbname) const;

    std::vector<User*> _users;
    iterator _usersEnd;
    std::uint64_t _version = 0;
};

}  // namespace telvo
