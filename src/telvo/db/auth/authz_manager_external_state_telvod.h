// AuthzManagerExternalStateTelvod: the authorization storage of a data
// server. Reads go to the catalog under database read locks; every other
// operation runs as an ordinary request through a fresh in-process client
// with internal rights, and every write is confirmed by a getLastError
// command carrying the caller's write concern, whose answer becomes the
// operation's status. It also owns the timed lock that serializes writers
// of authorization data.
//
// Any connection thread may call it; each primitive uses its own client.
// The calling thread must have a client record and hold no lock the
// request path cannot take.
#pragma once

#include <condition_variable>
#include <mutex>

#include "telvo/db/auth/authz_manager_external_state_local.h"

namespace telvo {

class AuthzManagerExternalStateTelvod : public AuthzManagerExternalStateLocal {
public:
    AuthzManagerExternalStateTelvod() = default;
    ~AuthzManagerExternalStateTelvod() override = default;

    Status getAllDatabaseNames(std::vector<std::string>* dbnames) override;
    Status findOne(const NamespaceString& collectionName, const BSONObj& query, BSONObj* result) override;
    Status query(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& projection,
                 const QueryCallback& resultProcessor) override;
    Status insert(const NamespaceString& collectionName, const BSONObj& document,
                  const BSONObj& writeConcern) override;
    Status update(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& updatePattern,
                  bool upsert, bool multi, const BSONObj& writeConcern, int* numUpdated) override;
    Status remove(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& writeConcern,
                  int* numRemoved) override;
    Status createIndex(const NamespaceString& collectionName, const BSONObj& pattern, bool unique,
                       const BSONObj& writeConcern) override;
    Status dropIndexes(const NamespaceString& collectionName, const BSONObj& writeConcern) override;
    // Waits at most 5 seconds.
    bool tryAcquireAuthzUpdateLock(StringData why) override;
    void releaseAuthzUpdateLock() override;
    Status getUserDocument(const UserName& userName, BSONObj* userDoc) override;

    // What findOne answers without the planner when query is a document of
    // equalities to strings on plain field names (no dot, no leading '$')
    // and the collection has a ready unique B-tree index whose key pattern
    // is those fields in the query's order, each ascending (the _id index
    // for {_id: <string>}): at most one document matches such a query, and
    // the index finds it. kNotApplicable otherwise, and findOne plans the
    // query. The caller holds a read lock and is in ns's context.
    enum class UniqueLookup { kNotApplicable, kFound, kNotFound };
    static UniqueLookup findOneThroughUniqueIndex(StringData ns, const BSONObj& query, BSONObj* result);

private:
    // The update lock is a flag under a mutex rather than a timed mutex, so
    // that its waits are ones the thread sanitizer's runtime can follow.
    std::mutex _authzDataUpdateMutex;
    std::condition_variable _authzDataUpdateReleased;
    bool _authzDataUpdateLocked = false;
};

}  // namespace telvo
