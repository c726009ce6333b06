// AuthzManagerExternalStateMock: authorization storage kept in process
// memory, reading and writing no data file: each namespace's documents in
// insertion order, every stored document an owned copy with an "_id". A
// process's AuthorizationManager installed over an empty one lets every
// client record find a manager without reading the authorization
// collections of the data directory; tests fill it to stand for the stored
// collections.
//
// Owned by the manager it is given to. Takes no lock: used from one thread
// at a time. Its update lock is always granted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "telvo/db/auth/authz_manager_external_state_local.h"

namespace telvo {

class AuthorizationManager;
class Element;

// Appends to the array element, as its last children and in the iterator's
// order, one object per role: {role: <name>, db: <database>}, each with an
// empty field name. A failed append ends the process (fatal assertions
// 17175 to 17177).
void appendRoleNameObjects(Element array, RoleNameIterator roles);

// Appends, in order, each privilege's document to the privileges array
// element, or, for a privilege that has none, the skipped-privileges
// warning to the warnings array element; all with empty field names. A
// failed append ends the process (fatal assertions 17178, 17179).
void appendPrivilegesOrWarnings(Element privilegesArray, Element warningsArray, const PrivilegeVector& privileges);

class AuthzManagerExternalStateMock : public AuthzManagerExternalStateLocal {
public:
    AuthzManagerExternalStateMock() = default;
    ~AuthzManagerExternalStateMock() override = default;

    // The manager whose logOp is told of every write; none by default.
    void setAuthorizationManager(AuthorizationManager* manager) {
        _manager = manager;
    }

    Status getAllDatabaseNames(std::vector<std::string>* dbnames) override;
    Status findOne(const NamespaceString& collectionName, const BSONObj& query, BSONObj* result) override;
    // The callback sees whole documents (the projection is not applied) and
    // must not write to the store.
    Status query(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& projection,
                 const QueryCallback& resultProcessor) override;
    // Adds a new "_id" first when the document has none; no index checks.
    Status insert(const NamespaceString& collectionName, const BSONObj& document,
                  const BSONObj& writeConcern) override;
    Status updateOne(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& updatePattern,
                     bool upsert, const BSONObj& writeConcern) override;
    // Always InternalError.
    Status update(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& updatePattern,
                  bool upsert, bool multi, const BSONObj& writeConcern, int* numUpdated) override;
    // Every match; a query that does not parse is returned as a failure and
    // removes nothing.
    Status remove(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& writeConcern,
                  int* numRemoved) override;
    Status createIndex(const NamespaceString& collectionName, const BSONObj& pattern, bool unique,
                       const BSONObj& writeConcern) override;
    Status dropIndexes(const NamespaceString& collectionName, const BSONObj& writeConcern) override;
    bool tryAcquireAuthzUpdateLock(StringData why) override;
    void releaseAuthzUpdateLock() override;
    Status getUserDocument(const UserName& userName, BSONObj* userDoc) override;

    // Writes the schema-version document; throws on failure.
    void storeSchemaVersion(int version);
    // A copy of the namespace's documents; empty when never written.
    std::vector<BSONObj> namespaceContents(const NamespaceString& collectionName) const;
    // UserNotFound "No matching user for query <query>" on any failure.
    Status findUserDocument(StringData usersNamespace, const BSONObj& query, BSONObj* result);

private:
    using Documents = std::vector<BSONObj>;

    Status collectMatches(const NamespaceString& collectionName, const BSONObj& query,
                          std::vector<Documents::iterator>* matches);
    Status findFirstMatch(const NamespaceString& collectionName, const BSONObj& query,
                          Documents::iterator* match);

    AuthorizationManager* _manager = nullptr;
    std::map<std::string, Documents> _collections;
};

}  // namespace telvo
