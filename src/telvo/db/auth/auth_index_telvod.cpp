/*
 * Creates the unique index that fits the given namespace and does nothing for namespaces other
 * than the users and roles collections. The namespace picks the pair of key fields,
 * ensureUniqueIndex builds the spec for the collection's index catalog, and a failed status comes
 * back as an exception. The collection must already exist in the caller's database context.
 */
#include "telvo/db/auth/auth_index_telvod.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kDuplicateKeyCode = 11000;

// {name, ns, key, unique: true}; an index of this spec that exists already
// counts as success.
void ensureUniqueIndex(StringData ns, StringData first, StringData second) {
    Client::Context* context = cc().getContext();
    verify(context && context->db());
    Collection* collection = context->db()->getCollection(ns);
    verify(collection);

    BSONObjBuilder key;
    // The order of the two appends sets the order of the compound key, and the name below must
    // list the fields the same way.
    key.append(first, 1);
    key.append(second, 1);
    BSONObjBuilder spec;
    spec.append("name", first.toString() + "_1_" + second.toString() + "_1");
    spec.append("ns", ns);
    spec.append("key", key.obj());
    spec.append("unique", true);

    const Status status = collection->getIndexCatalog()->createIndex(spec.obj(), false, false);
    if (status.code() != ErrorCode::IndexAlreadyExists)
        uassertStatusOK(status);
}

}  // namespace

void createAuthzCollectionIndexes(StringData ns) {
    const bool users = ns == authz::usersNs.ns();
    const bool roles = ns == authz::rolesNs.ns();
    if (!users && !roles)
        return;
    try {
        if (users)
            ensureUniqueIndex(ns, authz::userNameFieldName, authz::userDbFieldName);
        else
            ensureUniqueIndex(ns, authz::roleNameFieldName, authz::roleDbFieldName);
    } catch (const DBException& e) {
        if (e.getCode() == kDuplicateKeyCode) {
            log() << "Duplicate key exception while trying to build unique index on " << ns
                  << (users ? ".  This is likely due to problems during the upgrade process " : ".");
        }
        // The catch only adds the log line; the bare throw passes on the same exception object.
        throw;
    }
}

}  // namespace telvo
