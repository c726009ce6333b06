/*
 * Copies one open database into another inside this process, in three stages: it lists the
 * source's collections, creates and fills the target collections, then builds their indexes. The
 * set of listed names links the stages, as only index specs of those collections are built.
 * Catalog entries and specs are gathered in full before anything is created from them. A failure
 * stops the pass with an error text and undoes nothing, so collections copied up to then stay in
 * the target.
 */
#include "telvo/db/catalog/cloner.h"

#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/util/options/server_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Counted in documents of one walk, so with interrupts allowed the checks fall on documents 128,
// 256 and so on, and a shorter walk makes none of its own.
constexpr unsigned kInterruptCheckInterval = 128;

// The text must match exactly, port included: with port 27017, "localhost:27017" matches, but
// "localhost" alone does not.
bool sourceIsThisServer(const std::string& host) {
    const std::string port = std::to_string(serverGlobalParams.port);
    return host == "localhost:" + port || host == "127.0.0.1:" + port;
}

// The names of the listing that a whole-database pass copies, in listing
// order, with their creation options.
struct ListedCollection {
    std::string ns;
    BSONObj options;
};

// Takes the full source name, database part included, which is also the form collsToIgnore holds.
bool shouldCopy(const std::string& name, const ClonerOptions& options) {
    if (name.find(".system.") != std::string::npos && !isLegalClientSystemNamespace(name, true)) {
        LOG(2) << "\t\t not cloning because system collection";
        return false;
    }
    if (!isNormalNamespace(name)) {
        LOG(2) << "\t\t not cloning because has $ ";
        return false;
    }
    if (options.collsToIgnore.count(name)) {
        LOG(2) << "\t\t ignoring collection " << name;
        return false;
    }
    LOG(2) << "\t\t not ignoring collection " << name;
    return true;
}

template <class Fn>
void forEachDocument(Collection* collection, const ClonerOptions& options, Fn&& fn) {
    // A missing collection counts as an empty one, so a caller may pass the result of
    // getCollection unchecked.
    if (!collection)
        return;
    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    unsigned n = 0;
    while (!it->isEOF()) {
        const DiskLoc loc = it->getNext();
        if (options.allowInterrupt && ++n % kInterruptCheckInterval == 0)
            killCurrentOp.checkForInterrupt(false);
        // The callback cannot end the walk. One that keeps a document beyond its own call takes
        // getOwned, as the listing and the index specs below do.
        fn(collection->docFor(loc));
    }
}

// Swaps the part before the first dot: "a.b.c" for target "x" gives "x.b.c". The source name must
// hold a dot, as substr throws without one.
std::string targetNamespace(const std::string& targetDb, const std::string& sourceNs) {
    return targetDb + sourceNs.substr(sourceNs.find('.'));
}

// The spec with its "ns" naming the target collection.
BSONObj rewriteIndexSpec(const BSONObj& spec, const std::string& targetNs) {
    BSONObjBuilder b;
    BSONObjIterator i(spec);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        if (StringData(e.fieldName()) == "ns")
            b.append("ns", targetNs);
        else
            b.append(e);
    }
    return b.obj();
}

}  // namespace

bool cloneFrom(Client::Context& context,
               const std::string& host,
               const ClonerOptions& options,
               std::string& errmsg,
               int* errCode,
               std::set<std::string>* clonedColls) {
    if (errCode)
        *errCode = 0;
    massert(10289, "useReplAuth is not written to replication log", !(options.useReplAuth && options.logToOplog));

    Database* target = context.db();
    verify(target);
    const std::string targetDb = target->name();

    if (!sourceIsThisServer(host)) {
        errmsg = "cannot clone from " + host + ": only this server can be the source here";
        return false;
    }
    // The name alone does not settle it: a target of the same name under another path is a
    // different database and may be filled from this one.
    if (options.fromDatabase == targetDb && target->path() == storageGlobalParams.dbpath) {
        errmsg = "can't clone from self (localhost).";
        return false;
    }
    // Cleared only after the refusals above, so a refused call leaves the caller's set as it was.
    if (clonedColls)
        clonedColls->clear();

    Database* source = nullptr;
    {
        // Opened in its own context so that the target stays current.
        Client::Context sourceContext(options.fromDatabase);
        source = sourceContext.db();
    }
    verify(source);

    // The walk over the source's catalog is finished before the first collection is created. The
    // options are kept as owned copies because they are used after that walk.
    std::vector<ListedCollection> listed;
    forEachDocument(source->getCollection(source->namespacesName()), options, [&](const BSONObj& entry) {
        LOG(2) << "\t cloner got " << entry.toString();
        const BSONElement name = entry.getField("name");
        massert(10290, "bad system.namespaces object " + entry.toString(), !name.eoo());
        verify(name.type() == String);
        const std::string ns = name.str();
        if (!shouldCopy(ns, options))
            return;
        const BSONElement collectionOptions = entry.getField("options");
        listed.push_back({ns, collectionOptions.isABSONObj() ? collectionOptions.Obj().getOwned() : BSONObj()});
    });

    std::set<std::string> copied;
    for (const ListedCollection& c : listed) {
        // Noted before the data is copied and also when cloneData is off, because the index stage
        // picks its specs by this set. A collection that fails part way is therefore in
        // clonedColls too.
        copied.insert(c.ns);
        if (clonedColls)
            clonedColls->insert(c.ns);
        if (!options.cloneData)
            continue;
        if (options.allowInterrupt)
            killCurrentOp.checkForInterrupt(false);

        const std::string to = targetNamespace(targetDb, c.ns);
        // A target collection that exists already is kept, with its own options, and the documents
        // are added to it.
        if (!target->getCollection(to)) {
            std::string createError;
            if (!createCollectionWithOptions(to, c.options, createError, options.logToOplog)) {
                errmsg = "failed to create collection " + to + ": " + createError;
                return false;
            }
        }
        Collection* into = target->getCollection(to);
        verify(into);
        bool inserted = true;
        // After a failed insert the flag makes the rest of the walk pass over its documents, so
        // errmsg keeps the first failure.
        forEachDocument(source->getCollection(c.ns), options, [&](const BSONObj& doc) {
            if (!inserted)
                return;
            const StatusWith<DiskLoc> loc = into->insertDocument(doc, true);
            if (!loc.isOK()) {
                errmsg = "failed to insert a document into " + to + ": " + loc.getStatus().toString();
                inserted = false;
            }
        });
        if (!inserted)
            return false;
    }

    if (!options.cloneIndexes)
        return true;

    std::vector<BSONObj> specs;
    forEachDocument(source->getCollection(source->indexesName()), options, [&](const BSONObj& spec) {
        if (copied.count(spec.getField("ns").str()))
            specs.push_back(spec.getOwned());
    });
    // Indexes come after all the data, so each build finds its collection already filled.
    for (const BSONObj& spec : specs) {
        const std::string to = targetNamespace(targetDb, spec.getField("ns").str());
        Collection* into = target->getCollection(to);
        // Happens when cloneData is off and the target lacks the collection; it is then created
        // with empty options, not those of the source.
        if (!into) {
            std::string createError;
            if (!createCollectionWithOptions(to, BSONObj(), createError, options.logToOplog) ||
                !(into = target->getCollection(to))) {
                errmsg = "failed to create collection " + to + ": " + createError;
                return false;
            }
        }
        const Status status =
            into->getIndexCatalog()->createIndex(rewriteIndexSpec(spec, to), options.allowInterrupt, false);
        // An index the target already has counts as done, so a target collection that existed
        // before does not fail the pass.
        if (!status.isOK() && status.code() != ErrorCode::IndexAlreadyExists) {
            errmsg = "failed to build index " + spec.toString() + ": " + status.toString();
            return false;
        }
    }
    return true;
}

}  // namespace telvo
