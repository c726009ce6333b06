// CatalogAuthorization: what the catalog and the request dispatcher ask of
// authorization: whether the current client may run a request or perform an
// action on a namespace or on the cluster, which users the current client
// has authenticated as, whether a document may be stored as a user in a
// "system.users" collection, and which indexes a newly created
// authorization collection needs.
//
// The methods of this class are the behaviour of a process without an
// authorization system: no request or action is authorized, no user is
// authenticated, every document passes, no index is added. Authorization derives from it and registers its
// implementation at start-up (see HookSlot). Each method runs on the thread
// of the client it concerns, under the lock the catalog holds for the call.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class NamespaceString;

// A user authenticated on a session: its name and the database it belongs
// to. Its full name is "user@db".
struct AuthenticatedUser {
    std::string user;
    std::string db;

    std::string fullName() const {
        return user + "@" + db;
    }
};

class CatalogAuthorization {
public:
    virtual ~CatalogAuthorization() = default;

    // Called by the request dispatcher as each request of the current
    // client starts.
    virtual void startRequest() {}

    // The request dispatcher's checks of the current client's right to run
    // a request: OK, or the refusal with its code and reason.
    virtual Status checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) {
        (void)query;
        return refused(ns);
    }
    virtual Status checkAuthForGetMore(const NamespaceString& ns, long long cursorId) {
        (void)cursorId;
        return refused(ns);
    }
    virtual Status checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) {
        (void)document;
        return refused(ns);
    }
    virtual Status checkAuthForUpdate(const NamespaceString& ns,
                                      const BSONObj& query,
                                      const BSONObj& update,
                                      bool upsert,
                                      bool multi) {
        (void)query;
        (void)update;
        (void)upsert;
        (void)multi;
        return refused(ns);
    }
    virtual Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) {
        (void)query;
        return refused(ns);
    }

    // Whether the current client may perform the action (by its name, such
    // as "inprog") on the cluster resource.
    virtual bool isAuthorizedForActionsOnCluster(StringData action) {
        (void)action;
        return false;
    }

    // Whether the current client may perform the action (by its name, such
    // as "killCursors") on the namespace.
    virtual bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) {
        (void)ns;
        (void)action;
        return false;
    }

    // The users authenticated on the current client's session, in the
    // session's order.
    virtual std::vector<AuthenticatedUser> authenticatedUsers() {
        return {};
    }

    // The full names ("user@db") of authenticatedUsers, in their order.
    std::vector<std::string> authenticatedUserNames() {
        std::vector<std::string> names;
        for (const AuthenticatedUser& u : authenticatedUsers())
            names.push_back(u.fullName());
        return names;
    }

    // OK, or the reason the document is no valid user document.
    virtual Status checkValidUserDocument(const BSONObj& doc) {
        (void)doc;
        return Status::OK();
    }

    // The collection ns, whose collection part begins with "system.", was
    // just created in the caller's database context, under its write lock.
    // Every failure propagates.
    virtual void createAuthzCollectionIndexes(StringData ns) {
        (void)ns;
    }

private:
    static Status refused(const NamespaceString& ns);
};

inline CatalogAuthorization& catalogAuthorization() {
    return hookSlot<CatalogAuthorization>().get();
}

inline std::unique_ptr<CatalogAuthorization> setCatalogAuthorization(
    std::unique_ptr<CatalogAuthorization> authorization) {
    return hookSlot<CatalogAuthorization>().set(std::move(authorization));
}

}  // namespace telvo
