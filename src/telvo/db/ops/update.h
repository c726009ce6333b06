// Update execution: runs an update request over the documents of a
// collection that match its query. Each match is changed through an
// UpdateDriver, checked for storage and for changed immutable fields, and
// written either as byte patches of the stored record (when the change kept
// the byte layout and touched no indexed path) or through the collection,
// which maintains the indexes and may move the record; each write is
// reported to replication. When nothing matches and the request asks for an
// upsert, a new document built from the query and the update is inserted,
// creating the collection when needed.
//
// The caller holds the target database's write lock and a client context on
// it. The run yields that lock while its runner yields, and checks the
// collection again afterwards. Failures are thrown as user assertions;
// documents written before a failure stay written.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class CanonicalQuery;
class NamespaceString;
class OpDebug;
class UpdateDriver;
class UpdateLifecycle;

// One update, as the write path describes it. The namespace and the
// lifecycle are the caller's and must outlive the run.
struct UpdateRequest {
    explicit UpdateRequest(const NamespaceString& nsString) : nsString(nsString) {}

    const NamespaceString& nsString;
    BSONObj query;
    // A modifier document or a replacement document.
    BSONObj updates;
    // An internal write: no storage checks of "$"-prefixed or dotted names
    // and of the _id type, and no quota on an upserted document.
    bool god = false;
    bool upsert = false;
    bool multi = false;
    // Report each change to replication.
    bool callLogOp = false;
    bool fromMigration = false;
    bool fromReplication = false;
    // May be null.
    UpdateLifecycle* lifecycle = nullptr;
    // When not null, the one document the run may change: the record a
    // caller found under the lock it still holds. The query alone may not
    // single it out (documents of one _id in a collection without an _id
    // index); a record the query does not match is left as it is.
    DiskLoc record;

    // " query: <query> updated: <updates> god: <0|1> upsert: ... multi: ...
    // callLogOp: ... fromMigration: ... fromReplications: ..."; the
    // documents of a credential namespace are shown redacted.
    std::string toString() const;
};

struct UpdateResult {
    // upserted is filled only for an insert: existing false, numMatched 1
    // and an upserted document with an _id.
    UpdateResult(bool existing, bool modifiers, long long numDocsModified, long long numMatched,
                 const BSONObj& upsertedDocument);

    // Some existing document matched.
    bool existing;
    // The update was a modifier document, not a replacement.
    bool modifiers;
    // Documents written; no-op changes are matched but not written.
    long long numDocsModified;
    long long numMatched;
    // {upserted: <the new document's _id>}, or empty.
    BSONObj upserted;
    // Where the last matched document is stored after its write, or the
    // upserted one; null when there is neither.
    DiskLoc location;

    std::string toString() const;
};

// Parses the request's update document (user assertion 16840) and query
// (17242) and runs the update.
UpdateResult update(const UpdateRequest& request, OpDebug* opDebug);

// The parsed update document of the last statement run through it, kept for
// the next statement of a batch: a statement whose update document has the
// same bytes and whose request asks for the same driver options runs on the
// kept modifiers instead of parsing its document again, as the documents one
// multi-update changes share one driver. A driver is kept only after a run
// that returned normally. The kept modifiers view the update document they
// were parsed from, which the cache holds: an owned document stays alive
// with it, a document that is not owned must outlive it. One thread.
class UpdateDriverCache {
public:
    UpdateDriverCache();
    ~UpdateDriverCache();

    UpdateDriverCache(const UpdateDriverCache&) = delete;
    UpdateDriverCache& operator=(const UpdateDriverCache&) = delete;

private:
    friend UpdateResult update(const UpdateRequest& request, OpDebug* opDebug, UpdateDriverCache* drivers);

    std::unique_ptr<UpdateDriver> _driver;
    // The document _driver parsed.
    BSONObj _parsedUpdates;
    // A namespace a run through the cache found writable, with no system
    // collection's check (which has its own effects and runs every time):
    // its statements need not look for "$" and ".system." again.
    std::string _checkedNamespace;
};

// As update(request, opDebug), on the driver drivers keeps when it fits the
// request; the checks, their order and their failures are the same. A
// statement that is no upsert, names no array position and whose query is
// a plain _id equality alone finds its document without a canonical query.
UpdateResult update(const UpdateRequest& request, OpDebug* opDebug, UpdateDriverCache* drivers);

// Runs the update with a parsed driver. canonicalQuery may be null; the call
// takes it over.
//
// User assertions: 10155 a namespace with "$", 10156 a system namespace
// clients may not write, 17243 no runner for the query, 16837 the update
// does not apply to a matched document, 16836 nor to the upsert's document,
// 17278 the runner cannot resume after a write, and the codes of the failed
// validation, write or post-yield check (IllegalOperation when the
// collection changed or went away during a yield).
UpdateResult update(const UpdateRequest& request,
                    OpDebug* opDebug,
                    UpdateDriver* driver,
                    CanonicalQuery* canonicalQuery);

// Applies the update document operators to a copy of from and answers the
// result, without storage or immutable-field checks. User assertions 16838
// (operators do not parse) and 16839 (they do not apply).
BSONObj applyUpdateOperators(const BSONObj& from, const BSONObj& operators);

}  // namespace telvo
