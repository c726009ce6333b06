// ResourcePattern and Privilege as the commands declare what they require:
// a resource (a database, an exact namespace or the cluster) and the names
// of the actions wanted on it. isAuthorizedForPrivileges asks the client's
// AuthorizationSession about each action. Plain values, copied freely.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace telvo {

class AuthorizationSession;

class ResourcePattern {
public:
    enum class Kind { kDatabase, kExactNamespace, kCluster };

    static ResourcePattern forDatabaseName(std::string dbname) {
        return ResourcePattern(Kind::kDatabase, std::move(dbname));
    }
    static ResourcePattern forExactNamespace(std::string ns) {
        return ResourcePattern(Kind::kExactNamespace, std::move(ns));
    }
    static ResourcePattern forClusterResource() {
        return ResourcePattern(Kind::kCluster, std::string());
    }

    Kind kind() const {
        return _kind;
    }
    // The database name or the namespace; empty for the cluster.
    const std::string& target() const {
        return _target;
    }
    bool operator==(const ResourcePattern& other) const {
        return _kind == other._kind && _target == other._target;
    }

private:
    ResourcePattern(Kind kind, std::string target) : _kind(kind), _target(std::move(target)) {}

    Kind _kind;
    std::string _target;
};

struct Privilege {
    ResourcePattern resource;
    std::vector<std::string> actions;
};

// True when the session holds every action of every privilege (an empty
// list always passes).
bool isAuthorizedForPrivileges(const AuthorizationSession& session, const std::vector<Privilege>& privileges);

}  // namespace telvo
