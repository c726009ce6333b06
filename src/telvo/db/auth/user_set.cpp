/*
 * Keeps the users in the slots from the start of _users up to _usersEnd, the logical end; the
 * vector's own end may lie beyond it. Look-ups scan that range for the database name, and adding
 * and removing by name build on the same scan. Whatever fills or vacates a slot also moves
 * _usersEnd and _version, so the three stay in step.
 */
#include "telvo/db/auth/user_set.h"

#include "telvo/db/auth/user.h"

namespace telvo {

namespace {

// Walks the set's own slots, not a copy, so it must not be used after an add that makes the vector
// grow.
class UserSetNameIteratorImpl final : public UserNameIterator::Impl {
public:
    using Position = std::vector<User*>::const_iterator;

    UserSetNameIteratorImpl(Position current, Position end) : _current(current), _end(end) {}
    bool more() const override {
        return _current != _end;
    }
    const UserName& get() const override {
        return (*_current)->getName();
    }
    const UserName& next() override {
        return (*_current++)->getName();
    }
    Impl* doClone() const override {
        return new UserSetNameIteratorImpl(_current, _end);
    }

private:
    Position _current;
    Position _end;
};

}  // namespace

std::vector<User*>::const_iterator UserSet::findByDBName(StringData dbname) const {
    std::vector<User*>::const_iterator end = _usersEnd;
    for (auto it = _users.cbegin(); it != end; ++it) {
        if ((*it)->getName().getDB() == dbname)
            return it;
    }
    return end;
}

User* UserSet::add(User* user) {
    const auto found = findByDBName(user->getName().getDB());
    // A const_iterator does not convert back to an iterator, so its offset from cbegin is applied
    // to begin.
    if (found != std::vector<User*>::const_iterator(_usersEnd))
        return replaceAt(_users.begin() + (found - _users.cbegin()), user);
    ++_version;
    if (_usersEnd != _users.end()) {
        *_usersEnd++ = user;
        return nullptr;
    }
    _users.push_back(user);
    // push_back invalidates the old _usersEnd, so it is taken afresh.
    _usersEnd = _users.end();
    return nullptr;
}

User* UserSet::removeByDBName(StringData dbname) {
    const auto found = findByDBName(dbname);
    if (found == std::vector<User*>::const_iterator(_usersEnd))
        return nullptr;
    return removeAt(_users.begin() + (found - _users.cbegin()));
}

User* UserSet::replaceAt(iterator it, User* replacement) {
    ++_version;
    User* old = *it;
    *it = replacement;
    return old;
}

User* UserSet::removeAt(iterator it) {
    ++_version;
    User* removed = *it;
    // Removing b from a, b, c copies c over b and nulls the third slot; the last user is copied
    // onto itself first.
    --_usersEnd;
    *it = *_usersEnd;
    *_usersEnd = nullptr;
    return removed;
}

User* UserSet::lookup(const UserName& name) const {
    User* user = lookupByDBName(name.getDB());
    return user && user->getName() == name ? user : nullptr;
}

User* UserSet::lookupByDBName(StringData dbname) const {
    const auto found = findByDBName(dbname);
    return found == std::vector<User*>::const_iterator(_usersEnd) ? nullptr : *found;
}

UserNameIterator UserSet::getNames() const {
    return UserNameIterator(new UserSetNameIteratorImpl(_users.cbegin(), std::vector<User*>::const_iterator(_usersEnd)));
}

}  // namespace telvo
