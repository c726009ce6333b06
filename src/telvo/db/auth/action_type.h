// ActionType: one kind of operation a privilege may allow ("find",
// "insert", "shutdown" ...), identified by its position 0 to 101 in the
// fixed name table below. "anyAction" (1) is the wildcard that stands for
// every action. The identifiers are part of what privileges mean and stay
// as listed; the table is alphabetical but for changeOwnPassword and
// changeOwnCustomData, which follow changePassword.
//
// A plain value; the named constants are initialised statically and safe
// to read from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

// Every action in identifier order.
#define TELVO_ACTION_TYPES(X) \
    X(addShard) \
    X(anyAction) \
    X(appendOplogNote) \
    X(applicationMessage) \
    X(auditLogRotate) \
    X(authCheck) \
    X(authSchemaUpgrade) \
    X(authenticate) \
    X(changeCustomData) \
    X(changePassword) \
    X(changeOwnPassword) \
    X(changeOwnCustomData) \
    X(cleanupOrphaned) \
    X(closeAllDatabases) \
    X(collMod) \
    X(collStats) \
    X(compact) \
    X(connPoolStats) \
    X(connPoolSync) \
    X(convertToCapped) \
    X(cpuProfiler) \
    X(createCollection) \
    X(createDatabase) \
    X(createIndex) \
    X(createRole) \
    X(createUser) \
    X(cursorInfo) \
    X(dbHash) \
    X(dbStats) \
    X(diagLogging) \
    X(dropAllRolesFromDatabase) \
    X(dropAllUsersFromDatabase) \
    X(dropCollection) \
    X(dropDatabase) \
    X(dropIndex) \
    X(dropRole) \
    X(dropUser) \
    X(emptycapped) \
    X(enableProfiler) \
    X(enableSharding) \
    X(find) \
    X(flushRouterConfig) \
    X(fsync) \
    X(getCmdLineOpts) \
    X(getLog) \
    X(getParameter) \
    X(getShardMap) \
    X(getShardVersion) \
    X(grantRole) \
    X(grantPrivilegesToRole) \
    X(grantRolesToRole) \
    X(grantRolesToUser) \
    X(hostInfo) \
    X(impersonate) \
    X(indexStats) \
    X(inprog) \
    X(insert) \
    X(internal) \
    X(invalidateUserCache) \
    X(killCursors) \
    X(killop) \
    X(listDatabases) \
    X(listShards) \
    X(logRotate) \
    X(moveChunk) \
    X(netstat) \
    X(planCacheIndexFilter) \
    X(planCacheRead) \
    X(planCacheWrite) \
    X(reIndex) \
    X(remove) \
    X(removeShard) \
    X(renameCollection) \
    X(renameCollectionSameDB) \
    X(repairDatabase) \
    X(replSetConfigure) \
    X(replSetGetStatus) \
    X(replSetHeartbeat) \
    X(replSetReconfig) \
    X(replSetStateChange) \
    X(resync) \
    X(revokeRole) \
    X(revokePrivilegesFromRole) \
    X(revokeRolesFromRole) \
    X(revokeRolesFromUser) \
    X(serverStatus) \
    X(setParameter) \
    X(shardCollection) \
    X(shardingState) \
    X(shutdown) \
    X(splitChunk) \
    X(splitVector) \
    X(storageDetails) \
    X(top) \
    X(touch) \
    X(unlock) \
    X(update) \
    X(updateRole) \
    X(updateUser) \
    X(validate) \
    X(viewRole) \
    X(viewUser)

namespace telvo {

class ActionType {
public:
    enum Identifier : uint32_t {
#define TELVO_ACTION_IDENTIFIER(name) name##Value,
        TELVO_ACTION_TYPES(TELVO_ACTION_IDENTIFIER)
#undef TELVO_ACTION_IDENTIFIER
        kNumActionTypes
    };

    constexpr explicit ActionType(uint32_t identifier) : _identifier(identifier) {}

    constexpr uint32_t getIdentifier() const {
        return _identifier;
    }
    constexpr bool operator==(const ActionType& other) const {
        return _identifier == other._identifier;
    }
    constexpr bool operator!=(const ActionType& other) const {
        return _identifier != other._identifier;
    }

    // The name from the table; empty for an identifier outside it.
    std::string toString() const;
    static std::string toString(const ActionType& action) {
        return action.toString();
    }

    // OK and *action set when name is a table entry byte for byte; else
    // FailedToParse "Unrecognized action privilege string: <name>" and
    // *action untouched.
    static Status parseActionFromString(StringData name, ActionType* action);

#define TELVO_ACTION_CONSTANT(name) static const ActionType name;
    TELVO_ACTION_TYPES(TELVO_ACTION_CONSTANT)
#undef TELVO_ACTION_CONSTANT

private:
    uint32_t _identifier;
};

#define TELVO_ACTION_DEFINITION(name) inline constexpr ActionType ActionType::name{name##Value};
TELVO_ACTION_TYPES(TELVO_ACTION_DEFINITION)
#undef TELVO_ACTION_DEFINITION

std::ostream& operator<<(std::ostream& stream, const ActionType& action);

}  // namespace telvo
