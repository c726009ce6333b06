/*
 * Runs the $out stage: the first getNext reads the whole source, writes it to a temporary
 * collection and renames that over the target. createFromBson fixes the target namespace, and
 * prepareTempCollection creates the temporary collection with its indexes before the source is
 * read. getNext then sends the documents through insertBatch. _tempNs carries the ownership: it is
 * set once the collection exists and cleared once the rename succeeded. Any error in between is
 * thrown, and the destructor drops whatever _tempNs still names.
 */
#include "telvo/db/pipeline/document_source_out.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/random.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

std::atomic<std::uint32_t> tempCollectionCounter{0};

// Drawn once per process, so that processes sharing a data directory one
// after another (or a leftover of a crashed one) never meet on a name.
const std::string& processTempTag() {
    // A function-local static is initialized once even when several threads arrive together, so
    // all stages of the process share one tag. The unsigned cast keeps a minus sign out of the
    // name: a drawn -1 becomes 18446744073709551615.
    static const std::string tag = [] {
        const std::unique_ptr<SecureRandom> random = SecureRandom::create();
        return std::to_string(static_cast<std::uint64_t>(random->nextInt64()));
    }();
    return tag;
}

}  // namespace

// Judges the name alone. Whether the target is sharded or capped depends on the database's state
// and is checked when the stage runs.
bool DocumentSourceOut::isValidTarget(const NamespaceString& target) {
    if (!target.isValidNamespace() || target.isSystem())
        return false;
    const StringData db = target.db();
    return db != "admin" && db != "local" && db != "config";
}

DocumentSourceHandle DocumentSourceOut::createFromBson(const BSONElement& spec,
                                                       const ExpressionContextHandle& context) {
    uassert(16990, std::string("$out only supports a string argument, not ") + typeName(spec.type()),
            spec.type() == String);
    // The database comes from the input: for input shop.orders, the value "totals" gives
    // shop.totals, and "a.b" gives shop.a.b rather than a collection in database a.
    const NamespaceString target(context->namespaceString.db().toString() + "." + spec.str());
    uassert(17139, "Invalid $out target namespace, " + target.ns().toString(), isValidTarget(target));
    return new DocumentSourceOut(target, context);
}

DocumentSourceOut::~DocumentSourceOut() {
    // Without an injected database nothing was created, and an empty _tempNs means that no
    // collection is ours to drop.
    if (!_localDatabase || _tempNs.empty())
        return;
    // An exception that escapes a destructor ends the process, so a failed drop is only logged.
    try {
        _localDatabase->directClient()->dropCollection(_tempNs);
    } catch (const std::exception& e) {
        log() << "caught exception (" << e.what() << ") in destructor ("
              << "telvo::DocumentSourceOut::~DocumentSourceOut"
              << ")";
    } catch (...) {
        log() << "caught unknown exception in destructor ("
              << "telvo::DocumentSourceOut::~DocumentSourceOut"
              << ")";
    }
}

const char* DocumentSourceOut::getSourceName() const {
    return "$out";
}

DependencyResult DocumentSourceOut::getDependencies(DependencyTracker* deps) const {
    // Each input document is stored whole, so earlier stages must not leave out fields that look
    // unused.
    deps->needsWholeDocument = true;
    return DEPS_COMPLETE;
}

Value DocumentSourceOut::serialize(bool) const {
    // The output names only the collection, and parsing it again takes the database from the
    // context, so the two databases must agree.
    massert(17000, "$out shouldn't have different db than input",
            _targetNs.db() == expressionContext->namespaceString.db());
    return Value((DocumentStream() << getSourceName() << Value(_targetNs.coll())).done());
}

void DocumentSourceOut::prepareTempCollection() {
    verify(_localDatabase);
    // Overwriting a name still held here would lose track of its collection, and the destructor
    // could no longer drop it.
    verify(_tempNs.empty());
    DBClientBase* const conn = _localDatabase->directClient();
    const std::string target = _targetNs.ns().toString();

    // Both refusals come before the create, so they leave nothing to clean up.
    uassert(17017, "namespace '" + target + "' is sharded so it can't be used for $out'",
            !_localDatabase->isSharded(_targetNs));
    uassert(17152, "namespace '" + target + "' is capped so it can't be used for $out",
            !_localDatabase->isCapped(_targetNs));

    // The increment hands each stage its own number, starting at 1. With database shop and tag 77
    // the first name is shop.tmp.agg_out.77.1.
    const std::uint32_t number = ++tempCollectionCounter;
    const std::string database = _targetNs.db().toString();
    const std::string tempCollection = "tmp.agg_out." + processTempTag() + "." + std::to_string(number);
    const std::string tempNs = database + "." + tempCollection;
    {
        BSONObjBuilder create;
        create.append("create", tempCollection);
        create.append("temp", true);
        BSONObj info;
        // A create that fails (the name is taken) must leave that collection
        // alone: the name becomes ours only once the create succeeded.
        const bool created = conn->runCommand(database, create.obj(), info);
        uassert(16994, "failed to create temporary $out collection '" + tempNs + "': " + info.toString(), created);
    }
    // From here on a throw, such as a failed index copy, leaves the drop to the destructor.
    _tempNs = tempNs;

    // Indexes are created by inserting their descriptions into this collection.
    const std::string systemIndexes = NamespaceString::getSystemIndexesCollection(_tempNs);
    const std::unique_ptr<DBClientCursor> indexes = conn->getIndexes(target);
    while (indexes && indexes->more()) {
        EditableDocument index(Document(indexes->nextSafe()));
        // Assigning a missing Value removes the field. The new ns makes the description apply to
        // the temporary collection instead of the target.
        index.getField("_id") = Value();
        index.getField("ns") = Value(_tempNs);
        const BSONObj indexBson = index.freeze().toBson();
        conn->insert(systemIndexes, indexBson);
        // The insert's outcome is read as the connection's last error, so no other operation on
        // conn may come between the two.
        const BSONObj err = conn->getLastErrorDetailed();
        const std::string errorText = DBClientWithCommands::getLastErrorString(err);
        uassert(16995,
                "copying index for $out failed. index: " + indexBson.toString() + " error: " + err.toString(),
                errorText.empty());
    }
}

void DocumentSourceOut::insertBatch(DBClientBase* conn, const std::vector<BSONObj>& batch) {
    conn->insert(_tempNs, batch);
    const BSONObj err = conn->getLastErrorDetailed();
    uassert(16996, "insert for $out failed: " + err.toString(),
            DBClientWithCommands::getLastErrorString(err).empty());
}

std::optional<Document> DocumentSourceOut::getNext() {
    expressionContext->checkForInterrupt();
    if (_finished)
        return std::nullopt;
    // Set before the work, so a call after a failure answers none instead of starting a second
    // run.
    _finished = true;

    verify(_localDatabase);
    DBClientBase* const conn = _localDatabase->directClient();
    // Done even if the source turns out empty; the target is then replaced by an empty collection.
    prepareTempCollection();
    verify(!_tempNs.empty());

    std::vector<BSONObj> batch;
    std::int64_t batchBytes = 0;
    while (std::optional<Document> next = pSource->getNext()) {
        BSONObj object = next->toBson();
        batchBytes += object.objsize();
        // With documents of 10, 5 and 4 MiB the first two (15) stay together; the third would make
        // 19, so they are sent and the count restarts at 4. The test for an empty batch keeps a
        // single oversized document from sending an empty insert first.
        if (!batch.empty() && batchBytes > kMaxInsertBatchBytes) {
            insertBatch(conn, batch);
            batch.clear();
            batchBytes = object.objsize();
        }
        batch.push_back(std::move(object));
    }
    if (!batch.empty())
        insertBatch(conn, batch);

    const std::string target = _targetNs.ns().toString();
    // Asked again because the target may have been sharded while the source was being read.
    uassert(17018, "namespace '" + target + "' became sharded so it can't be used for $out'",
            !_localDatabase->isSharded(_targetNs));

    BSONObjBuilder rename;
    rename.append("renameCollection", _tempNs);
    rename.append("to", target);
    rename.append("dropTarget", true);
    BSONObj info;
    const bool renamed = conn->runCommand("admin", rename.obj(), info);
    uassert(16997, "renameCollection for $out failed: " + info.toString(), renamed);
    // Cleared only after success: a failed rename has already thrown with the name still set, so
    // the destructor drops the collection.
    _tempNs.clear();
    return std::nullopt;
}

}  // namespace telvo
