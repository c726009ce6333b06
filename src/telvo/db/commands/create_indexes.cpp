// CmdCreateIndex, the command "createIndexes": builds one or more indexes of
// one collection, creating the collection when it does not exist. It first
// looks under the database's read lock and answers at once when every index
// already exists, and takes the write lock only to build. What it built is
// written to the oplog as the command document, so replicas run the same
// command. Takes its own locks; no state.
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/insert.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// spec with a first field "ns" holding ns.
BSONObj addNamespaceToSpec(const std::string& ns, const BSONObj& spec) {
    BSONObjBuilder b;
    b.append("ns", ns);
    // ns is not looked for in spec, so a caller must pass one without it or the result holds the
    // field twice.
    b.appendElements(spec);
    return b.obj();
}

class CmdCreateIndex final : public Command {
public:
    // kNone because run() takes a read lock first and a write lock only if something is left to
    // build.
    CmdCreateIndex() : Command("createIndexes", {.lock = LockType::kNone}) {}

    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        const Privilege privilege(parseResourcePattern(dbname, cmdObj), ActionType::createIndex);
        if (client->getAuthorizationSession()->isAuthorizedForPrivilege(privilege))
            return Status::OK();
        return Status(ErrorCode::Unauthorized, "Unauthorized");
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        // The collection is the value of the field that bears the command's own name:
        // {createIndexes: 'c'} sent to test gives "test.c".
        const std::string ns = dbname + "." + cmdObj.getField(name).String();

        const Status allowed = userAllowedWriteNS(ns);
        if (!allowed.isOK())
            return appendCommandStatus(result, allowed);

        std::vector<BSONObj> specs;
        if (!readSpecs(cmdObj, ns, &specs, errmsg, result))
            return false;

        {
            // The block matters: the read lock is gone at its end, before the write lock is
            // requested. Other writers can get in between, so nothing learnt here about the
            // collection is relied on further down.
            Client::ReadContext readContext(ns);
            if (Collection* collection = readContext.ctx().db()->getCollection(ns)) {
                IndexCatalog* const catalog = collection->getIndexCatalog();
                // Goes through the whole list before anything is built, so on an existing
                // collection one refused spec stops the request even if good ones stand before it.
                // The iterator moves on only when nothing was erased, as erase() already returns
                // the next element.
                for (auto it = specs.begin(); it != specs.end();) {
                    const Status status = catalog->validateIndexSpec(*it);
                    if (status.code() == ErrorCode::IndexAlreadyExists) {
                        it = specs.erase(it);
                        continue;
                    }
                    if (!status.isOK())
                        return appendCommandStatus(result, status);
                    ++it;
                }
                // Reached with an empty list only if the loop dropped every spec, as readSpecs
                // refuses an empty request. This way out takes no write lock and writes no oplog
                // entry.
                if (specs.empty()) {
                    result.append("numIndexesBefore", catalog->numIndexesTotal());
                    result.append("note", "all indexes already exist");
                    result.append("noChangesMade", true);
                    return true;
                }
            }
        }

        Client::WriteContext writeContext(ns);
        Database* const database = writeContext.ctx().db();
        // Looked up again, since the collection may have been created or dropped after the read
        // lock ended.
        Collection* collection = database->getCollection(ns);
        // Has to be written before the creation below, while a null pointer still tells that the
        // collection was missing.
        result.appendBool("createdCollectionAutomatically", collection == nullptr);
        if (!collection) {
            collection = database->createCollection(ns, false, nullptr, true);
            invariant(collection);
        }

        IndexCatalog* const catalog = collection->getIndexCatalog();
        // Counted after a possible creation, so a new collection reports 1 here, its _id index,
        // and not 0.
        result.append("numIndexesBefore", catalog->numIndexesTotal());
        bool noted = false;
        for (const BSONObj& spec : specs) {
            const Status status = catalog->createIndex(spec, true, false);
            // Can still happen after the first look: another client built the index in between, or
            // the request names the same index twice. For x_1 given twice on a new collection the
            // first is built, the second lands here, and the counts go from 1 to 2.
            if (status.code() == ErrorCode::IndexAlreadyExists) {
                if (!noted)
                    result.append("note", "index already exists");
                // Keeps the reply to a single "note" field however many specs are skipped.
                noted = true;
                continue;
            }
            if (!status.isOK())
                return appendCommandStatus(result, status);
        }
        result.append("numIndexesAfter", catalog->numIndexesTotal());

        // A command that is itself being applied from replication must not be logged again. The
        // entry is written while the write lock is still held, and it holds the request as it
        // came: the specs with an added "ns" are separate objects, and those that already existed
        // are included.
        if (!fromRepl)
            logOp(WriteOpType::kCommand, (dbname + ".$cmd").c_str(), cmdObj);
        return true;
    }

private:
    // The specifications of the request, each with "ns"; false with errmsg
    // (and the offending document in the reply) for a malformed request.
    static bool readSpecs(const BSONObj& cmdObj, const std::string& ns, std::vector<BSONObj>* specs,
                          std::string& errmsg, BSONObjBuilder& result) {
        // An absent field fails this test too, since its type is not Array.
        const BSONElement indexes = cmdObj.getField("indexes");
        if (indexes.type() != Array) {
            errmsg = "indexes has to be an array";
            result.append("cmdObj", cmdObj);
            return false;
        }
        for (BSONObjIterator it(indexes.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            if (e.type() != Object) {
                errmsg = "everything in indexes has to be an Object";
                result.append("cmdObj", cmdObj);
                return false;
            }
            specs->push_back(e.embeddedObject());
        }
        // Keeps run() from taking an empty list for one whose indexes all exist.
        if (specs->empty()) {
            errmsg = "no indexes to add";
            return false;
        }
        for (BSONObj& spec : *specs) {
            // Assigning through the reference replaces the spec in the caller's vector. A given
            // "ns" is left alone even if unusable, so ns: 5 reaches the type check below and is
            // refused there.
            if (!spec.hasFieldNamed("ns"))
                spec = addNamespaceToSpec(ns, spec);
            const BSONElement specNs = spec.getField("ns");
            if (specNs.type() != String) {
                errmsg = "spec has no ns";
                result.append("spec", spec);
                return false;
            }
            // The privilege was checked for the collection the command names, so a spec may not
            // point to another one.
            if (specNs.str() != ns) {
                errmsg = "namespace mismatch";
                result.append("spec", spec);
                return false;
            }
        }
        return true;
    }
} cmdCreateIndex;

}  // namespace
}  // namespace telvo
