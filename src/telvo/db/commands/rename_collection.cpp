// CmdRenameCollection, the command "renameCollection": gives a collection a
// new full namespace. Within one database the rename is the catalog's own;
// across databases the command creates the target, copies every document
// and index specification into it, and drops the source. Admin-only, under
// the global write lock for the whole command, and written to the oplog as
// one command entry by the dispatcher (the copied documents have no entries
// of their own).
//
// The source's index builds are stopped first and restarted on the source on
// every way out but success, an exception included. Renaming a collection
// onto itself is refused: with dropTarget it would drop the collection.
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/global_write_command.h"
#include "telvo/db/commands/stopped_index_builds.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

// Test switch: the command throws once the source's builds are stopped.
TELVO_FAIL_POINT_DEFINE(renameCollectionThrows);

namespace {

// Limits on the length of the target's full namespace, applied in run. The first holds by itself;
// the second is shared between the namespace and the source's longest index name. With "a_1" as
// longest name 125 - 3 = 122, so 120 decides; with a name of 10 characters 115 does.
constexpr size_t kMaxNamespaceLength = 120;
constexpr size_t kMaxIndexNamespaceLength = 125;

// A missing field or one of another type reads as an empty string, so {to: 5} is treated like a
// request without "to" and is refused by the checks in run.
std::string stringOf(const BSONElement& e) {
    return e.type() == String ? e.str() : std::string();
}

// The first dot splits: "test.a.b" gives "test". Without a dot find returns npos and substr
// returns the whole text, so "nodot" is taken as a database name.
std::string databaseOf(const std::string& ns) {
    return ns.substr(0, ns.find('.'));
}

// An oplog namespace is accepted before the name rules are asked. Anything else needs a dot and a
// valid collection name after the first one: for "test.a.b" the name checked is "a.b", while
// "nodot" and an empty target fail for want of a dot.
bool validTarget(const std::string& target) {
    if (NamespaceString::isOplogNamespace(target))
        return true;
    const size_t dot = target.find('.');
    return dot != std::string::npos && NamespaceString::isValidCollectionName(StringData(target).substr(dot + 1));
}

// spec with its "ns" value replaced by ns, in place.
BSONObj specFor(const BSONObj& spec, const std::string& ns) {
    // The spec is rebuilt field by field so that the order and the other fields stay as they are.
    // A spec without "ns" gets none added.
    BSONObjBuilder b;
    for (BSONObjIterator it(spec); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == "ns")
            b.append("ns", ns);
        else
            b.append(e);
    }
    return b.obj();
}

// run checks the request first and calls stopIndexBuilds itself once names, source and length have
// passed, so a request refused by those checks stops no build. From then on the StoppedIndexBuilds
// object in run decides whether the builds are restarted.
class CmdRenameCollection final : public GlobalWriteCommand {
public:
    CmdRenameCollection() : GlobalWriteCommand("renameCollection", {.adminOnly = true, .logTheOp = true}) {}

    void help(std::ostream& help) const override {
        help << " example: { renameCollection: foo.a, to: bar.b }";
    }

    // There are two ways to pass. A rename within one database needs little more than
    // renameCollectionSameDB; anything else, or a caller who fails that test, needs the rights for
    // what a copy does to both collections. The fields are read with stringOf as in run, so both
    // see the same names.
    Status checkAuthForCommand(ClientBasic* client, const std::string&, const BSONObj& cmdObj) override {
        AuthorizationSession* const session = client->getAuthorizationSession();
        const NamespaceString source(stringOf(cmdObj.firstElement()));
        const NamespaceString target(stringOf(cmdObj.getField("to")));
        const bool dropTarget = cmdObj.getField("dropTarget").trueValue();
        const ResourcePattern sourcePattern = ResourcePattern::forExactNamespace(source);
        const ResourcePattern targetPattern = ResourcePattern::forExactNamespace(target);

        // Renaming into an oplog writes it: the full check below asks for
        // inserting into it, which no grant on its database gives.
        if (source.db() == target.db() && !source.isSystem() && !target.isSystem() &&
            !NamespaceString::isOplogNamespace(target.ns())) {
            // This right is asked on the database as a whole, not on either collection.
            const bool sameDb = session->isAuthorizedForActionsOnResource(
                ResourcePattern::forDatabaseName(source.db()), ActionType::renameCollectionSameDB);
            // Replacing the target also needs the right to drop it; without dropTarget nothing is
            // asked.
            const bool mayDrop =
                !dropTarget || session->isAuthorizedForActionsOnResource(targetPattern, ActionType::dropCollection);
            // A rename must not make data readable to a caller who could not read it before.
            // Someone without find on the source but with find on the target would gain that, so
            // the short way is closed to them; with find on neither, nothing is gained and it
            // stays open.
            const bool readable = session->isAuthorizedForActionsOnResource(sourcePattern, ActionType::find) ||
                !session->isAuthorizedForActionsOnResource(targetPattern, ActionType::find);
            // Failing here is not a refusal yet: control falls through to the full check, which
            // may still grant the rename.
            if (sameDb && mayDrop && readable)
                return Status::OK();
        }

        // The full check asks for the parts of a copy: reading and dropping the source, inserting
        // and building indexes in the target.
        ActionSet sourceActions;
        sourceActions.addAction(ActionType::find);
        sourceActions.addAction(ActionType::dropCollection);
        ActionSet targetActions;
        targetActions.addAction(ActionType::insert);
        targetActions.addAction(ActionType::createIndex);
        if (dropTarget)
            targetActions.addAction(ActionType::dropCollection);
        if (session->isAuthorizedForActionsOnResource(sourcePattern, sourceActions) &&
            session->isAuthorizedForActionsOnResource(targetPattern, targetActions))
            return Status::OK();
        return Status(ErrorCode::Unauthorized, "Unauthorized");
    }

    // The database is taken from the source's own name. The command is admin-only, so the unused
    // first parameter names the database the command was sent to and not the one that holds the
    // builds.
    std::vector<BSONObj> stopIndexBuilds(const std::string&, const BSONObj& cmdObj) override {
        const std::string source = stringOf(cmdObj.firstElement());
        return stopIndexBuildsOf(databaseOf(source), source);
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        (void)result;
        const std::string source = stringOf(cmdObj.firstElement());
        const std::string target = stringOf(cmdObj.getField("to"));
        // This check comes first, so a request without "to" is reported as an invalid collection
        // name with nothing after the colon.
        if (!validTarget(target)) {
            errmsg = "invalid collection name: " + target;
            return false;
        }
        // Catches an empty or missing source name, or one that is not a string, for which stringOf
        // gave an empty text.
        if (source.empty() || target.empty()) {
            errmsg = "invalid command syntax";
            return false;
        }
        if (source == target) {
            errmsg = "can't rename a collection to itself";
            return false;
        }
        const std::string sourceDb = databaseOf(source);
        const std::string targetDb = databaseOf(target);

        // Declared outside the blocks so that it lives until run returns or throws. Each way out
        // before release() leaves it holding the builds, and they are then restarted on the
        // source.
        StoppedIndexBuilds stopped;
        // Read while the source's context is open and used by createTarget after it has closed.
        bool capped = false;
        double cappedSize = 0;
        {
            Client::Context ctx(source);
            Collection* const sourceCollection = ctx.db()->getCollection(source);
            if (!sourceCollection) {
                errmsg = "source namespace does not exist";
                return false;
            }
            // The argument true takes in unfinished indexes. The builds have not been stopped yet
            // at this point, so the name of an index still being built counts towards the limit
            // too.
            size_t longestIndexName = 0;
            IndexCatalog::IndexIterator it = sourceCollection->getIndexCatalog()->getIndexIterator(true);
            while (it.more())
                longestIndexName = std::max(longestIndexName, it.next()->indexName().size());
            // The inner min keeps the unsigned subtraction from wrapping. An index name of 130
            // characters gives 125 - 125 = 0, so the target is refused; without it the difference
            // would be a huge number and 120 would apply.
            const size_t limit = std::min(kMaxNamespaceLength,
                                          kMaxIndexNamespaceLength - std::min(longestIndexName, kMaxIndexNamespaceLength));
            if (target.size() > limit) {
                errmsg = "collection name length of " + std::to_string(target.size()) +
                    " exceeds maximum length of " + std::to_string(limit) + ", allowing for index names";
                return false;
            }
            // Stopping waits until the cheap checks have passed. Any failure added below this line
            // must leave stopped unreleased, or the builds would not come back.
            stopped.add(stopIndexBuilds(dbname, cmdObj));
            capped = sourceCollection->isCapped();
            // The capped target is given the storage the source occupies as its size. It is a
            // double because it goes into the options document as a number.
            if (capped)
                cappedSize = static_cast<double>(sourceCollection->storageSize());
        }
        // Placed after the stop so that a test can send an exception through run while builds are
        // held. uassert throws when its condition is false, that is, when the fail point is on.
        uassert(17302, "fail point: renameCollectionThrows", !renameCollectionThrows.shouldFail());

        {
            Client::Context ctx(target);
            if (ctx.db()->getCollection(target)) {
                // A missing dropTarget counts as false, and so does 0; the reply is then a refusal
                // and the target stays.
                if (!cmdObj.getField("dropTarget").trueValue()) {
                    errmsg = "target namespace exists";
                    return false;
                }
                const Status dropped = ctx.db()->dropCollection(target);
                if (!dropped.isOK()) {
                    errmsg = dropped.toString();
                    return false;
                }
            }
            // With both names in one database the context opened on the target serves the source
            // as well, and the catalog renames without copying a document.
            if (sourceDb == targetDb) {
                const Status renamed =
                    ctx.db()->renameCollection(source, target, cmdObj.getField("stayTemp").trueValue());
                if (!renamed.isOK()) {
                    errmsg = renamed.toString();
                    return false;
                }
                // The source no longer exists under its old name, so there is nothing to restart
                // the builds on.
                stopped.release();
                return true;
            }
        }

        // From here on the rename crosses databases. The order is create, copy, drop: the source
        // is left whole until the last document and index are in the target.
        if (!createTarget(target, capped, cappedSize, errmsg))
            return false;
        // A copy that stops halfway must not leave a partly filled target, so it is dropped. If
        // that drop fails as well, its reason replaces the one from the copy.
        if (!copyInto(source, target, errmsg)) {
            Client::Context ctx(target);
            const Status dropped = ctx.db()->dropCollection(target);
            if (!dropped.isOK())
                errmsg = dropped.toString();
            return false;
        }
        {
            // Reached after a complete copy. If the drop is refused, the command fails and the
            // stopped builds go back to the source, which still exists.
            Client::Context ctx(source);
            const Status dropped = ctx.db()->dropCollection(source);
            if (!dropped.isOK()) {
                errmsg = dropped.toString();
                return false;
            }
        }
        stopped.release();
        return true;
    }

private:
    // Creates the target without an _id index of its own; false with errmsg
    // when there is none afterwards.
    static bool createTarget(const std::string& target, bool capped, double cappedSize, std::string& errmsg) {
        // The _id index is switched off in both branches because copyInto brings the source's own
        // _id specification along with the others. The capped branch passes {capped: true, size:
        // cappedSize, autoIndexId: false}.
        Client::Context ctx(target);
        Collection* created = nullptr;
        if (capped) {
            BSONObjBuilder spec;
            spec.appendBool("capped", true);
            spec.append("size", cappedSize);
            spec.appendBool("autoIndexId", false);
            if (createCollectionWithOptions(target, spec.obj(), errmsg, false))
                created = ctx.db()->getCollection(target);
        } else {
            BSONObjBuilder options;
            options.appendBool("autoIndexId", false);
            const BSONObj optionsObj = options.obj();
            created = ctx.db()->createCollection(target, false, &optionsObj, true);
        }
        // created stays null when either branch fails, so both end in the same general message.
        if (!created) {
            errmsg = "Failed to create target collection.";
            return false;
        }
        return true;
    }

    // Copies every document, then every index specification (unfinished
    // ones included), of source into target; false with errmsg at the first
    // refusal.
    static bool copyInto(const std::string& source, const std::string& target, std::string& errmsg) {
        // The iterator outlives the context it is made in. That depends on the command holding the
        // global write lock throughout, so nothing else changes the source between two steps.
        std::unique_ptr<CollectionIterator> iterator;
        {
            Client::Context ctx(source);
            iterator.reset(ctx.db()->getCollection(source)->getIterator(DiskLoc(), false, 1));
        }
        // Looked up with the first document and reused for the rest. An empty source skips the
        // loop and has just its index specifications copied.
        Collection* targetCollection = nullptr;
        while (!iterator->isEOF()) {
            BSONObj doc;
            {
                // The step validated the document under this context's
                // lock, which the read below still holds.
                Client::Context ctx(source);
                iterator->getNextWithDocument(&doc);
            }
            Client::Context ctx(target);
            if (!targetCollection)
                targetCollection = ctx.db()->getCollection(target);
            const StatusWith<DiskLoc> inserted = targetCollection->insertDocument(doc, true);
            if (!inserted.isOK()) {
                errmsg = inserted.getStatus().toString();
                return false;
            }
        }

        // The specifications are gathered under the source's context and applied under the
        // target's, so the source's index iterator is finished before the target is touched.
        // Unfinished indexes have to be included: their builds were stopped and are not restarted
        // after a successful rename, so the target must build them itself.
        std::vector<BSONObj> specs;
        {
            Client::Context ctx(source);
            IndexCatalog::IndexIterator it = ctx.db()->getCollection(source)->getIndexCatalog()->getIndexIterator(true);
            while (it.more())
                specs.push_back(specFor(it.next()->infoObj(), target));
        }
        Client::Context ctx(target);
        IndexCatalog* const catalog = ctx.db()->getCollection(target)->getIndexCatalog();
        // Indexes are created after the documents are in, so each one is built over the complete
        // collection. The first refusal ends the loop, and run then drops the target.
        for (const BSONObj& spec : specs) {
            const Status created = catalog->createIndex(spec, true, false);
            if (!created.isOK()) {
                errmsg = created.toString();
                return false;
            }
        }
        return true;
    }
} cmdRenameCollection;

}  // namespace
}  // namespace telvo
