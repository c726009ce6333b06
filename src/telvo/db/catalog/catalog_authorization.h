// CatalogAuthorization: what the catalog asks of authorization: whether the
// current client may perform an action on a namespace, which users the
// current client has authenticated as, whether a document
// may be stored as a user in a "system.users" collection, and which indexes
// a newly created authorization collection needs.
//
// The methods of this class are the behaviour of a process without an
// authorization system: no action is authorized, no user is authenticated,
// every document passes, no index is added. Authorization derives from it and registers its
// implementation at start-up (see HookSlot). Each method runs on the thread
// of the client it concerns, under the lock the catalog holds for the call.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/hook_slot.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CatalogAuthorization {
public:
    virtual ~CatalogAuthorization() = default;

    // Whether the current client may perform the action (by its name, such
    // as "killCursors") on the namespace.
    virtual bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) {
        (void)ns;
        (void)action;
        return false;
    }

    // The full names ("user@db") of the users authenticated on the current
    // client's connection, in any order.
    virtual std::vector<std::string> authenticatedUserNames() {
        return {};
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
};

inline CatalogAuthorization& catalogAuthorization() {
    return hookSlot<CatalogAuthorization>().get();
}

inline std::unique_ptr<CatalogAuthorization> setCatalogAuthorization(
    std::unique_ptr<CatalogAuthorization> authorization) {
    return hookSlot<CatalogAuthorization>().set(std::move(authorization));
}

}  // namespace telvo
