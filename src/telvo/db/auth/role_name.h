// RoleName and UserName: a role or user named within a database, kept as
// one text (name, "@", database) with the offset where the name ends, so
// that the full text is cheap for hashing, equality and logging while both
// parts stay exact when either contains "@". They key every role and user
// container of authorization. Neither validates its parts.
//
// RoleNameIterator and UserNameIterator hand out the names of a container
// without exposing it; an iterator is valid while its container is
// unchanged, and owns its implementation.
//
// Plain values used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

namespace auth_names {

// The shared representation of RoleName and UserName.
class SplitName {
public:
    SplitName() = default;
    SplitName(StringData name, StringData db);

    const std::string& getFullName() const {
        return _fullName;
    }
    StringData namePart() const {
        return StringData(_fullName).substr(0, _splitPoint);
    }
    // The text after the "@"; the empty name gives the empty slice.
    StringData dbPart() const;

protected:
    std::string _fullName;
    size_t _splitPoint = 0;
};

// The generic iterator over a container of names: Impl is the abstract
// implementation, ContainerIteratorImpl the one over a position range.
template <typename Name>
class NameIterator {
public:
    class Impl {
    public:
        Impl() = default;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        virtual ~Impl() = default;
        virtual bool more() const = 0;
        virtual const Name& get() const = 0;
        virtual const Name& next() = 0;
        virtual Impl* doClone() const = 0;
    };

    NameIterator() = default;
    // Takes ownership of impl (which may be null).
    explicit NameIterator(Impl* impl) : _impl(impl) {}
    NameIterator(const NameIterator& other) : _impl(other._impl ? other._impl->doClone() : nullptr) {}
    NameIterator& operator=(const NameIterator& other) {
        if (this != &other)
            _impl.reset(other._impl ? other._impl->doClone() : nullptr);
        return *this;
    }
    NameIterator(NameIterator&&) noexcept = default;
    NameIterator& operator=(NameIterator&&) noexcept = default;

    bool more() const {
        return _impl && _impl->more();
    }
    const Name& get() const {
        return _impl->get();
    }
    const Name& next() {
        return _impl->next();
    }

private:
    std::unique_ptr<Impl> _impl;
};

template <typename Name, typename Position>
class ContainerIteratorImpl final : public NameIterator<Name>::Impl {
public:
    ContainerIteratorImpl(Position current, Position end) : _current(current), _end(end) {}
    bool more() const override {
        return _current != _end;
    }
    const Name& get() const override {
        return *_current;
    }
    const Name& next() override {
        return *_current++;
    }
    typename NameIterator<Name>::Impl* doClone() const override {
        return new ContainerIteratorImpl(_current, _end);
    }

private:
    Position _current;
    Position _end;
};

}  // namespace auth_names

class RoleName : public auth_names::SplitName {
public:
    RoleName() = default;
    RoleName(StringData role, StringData db) : SplitName(role, db) {}

    StringData getRole() const {
        return namePart();
    }
    StringData getDB() const {
        return dbPart();
    }
    bool operator==(const RoleName& other) const {
        return _fullName == other._fullName;
    }
    bool operator!=(const RoleName& other) const {
        return !(*this == other);
    }
    // By database part, then by role part, bytewise.
    bool operator<(const RoleName& other) const;
};

class UserName : public auth_names::SplitName {
public:
    UserName() = default;
    UserName(StringData user, StringData db) : SplitName(user, db) {}

    StringData getUser() const {
        return namePart();
    }
    StringData getDB() const {
        return dbPart();
    }
    bool operator==(const UserName& other) const {
        return _fullName == other._fullName;
    }
    bool operator!=(const UserName& other) const {
        return !(*this == other);
    }
};

std::ostream& operator<<(std::ostream& stream, const RoleName& name);
std::ostream& operator<<(std::ostream& stream, const UserName& name);

using RoleNameIterator = auth_names::NameIterator<RoleName>;
using UserNameIterator = auth_names::NameIterator<UserName>;
template <typename Position>
using RoleNameContainerIteratorImpl = auth_names::ContainerIteratorImpl<RoleName, Position>;
template <typename Position>
using UserNameContainerIteratorImpl = auth_names::ContainerIteratorImpl<UserName, Position>;

// An iterator over [begin, end) of a container of names.
template <typename Position>
RoleNameIterator makeRoleNameIterator(Position begin, Position end) {
    return RoleNameIterator(new RoleNameContainerIteratorImpl<Position>(begin, end));
}
template <typename Position>
UserNameIterator makeUserNameIterator(Position begin, Position end) {
    return UserNameIterator(new UserNameContainerIteratorImpl<Position>(begin, end));
}

}  // namespace telvo

template <>
struct std::hash<telvo::RoleName> {
    size_t operator()(const telvo::RoleName& name) const {
        return std::hash<std::string>()(name.getFullName());
    }
};

template <>
struct std::hash<telvo::UserName> {
    size_t operator()(const telvo::UserName& name) const {
        return std::hash<std::string>()(name.getFullName());
    }
};
