/*
 * Deals a collection's extents into groups and opens one cursor over each group. run walks the
 * extent chain once, then gives each group to an ExtentRunner, which a ClientCursor owns and later
 * get-more requests drive. A runner always stands on the next record to return: getNext hands out
 * that record and then advances, and invalidate moves on when that record is deleted. Extents and
 * records are checked by the extent manager before their links are followed.
 */
#include "telvo/db/commands/parallel_collection_scan.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/command_namespace.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/util/processinfo.h"

namespace telvo {

namespace {

ParallelCollectionScanCmd parallelCollectionScanCmd;

constexpr unsigned kMaxParallelCursors = 10000;

// numCursors as a 32-bit integer: a double truncated, a 64-bit integer by
// its low 32 bits, any other type 0.
int requestedCursors(const BSONElement& e) {
    // 2.9 gives 2.
    if (e.type() == NumberDouble)
        return truncateDoubleToInt(e.numberDouble());
    // Only the low 32 bits count, so the 64-bit value 4294967298 also gives 2. The caller's range
    // check sees the value after this conversion.
    if (e.type() == NumberInt || e.type() == NumberLong)
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.numberLong())));
    return 0;
}

}  // namespace

ParallelCollectionScanCmd::ExtentRunner::ExtentRunner(const std::string& ns, Database* db, Collection* collection,
                                                      const std::vector<DiskLoc>& extents)
    : _ns(ns), _collection(collection), _extents(extents), _extentManager(&db->getExtentManager()) {
    // enterExtent(0) below indexes the list, so it needs at least one extent; run starts every
    // group with one.
    invariant(_extents.size() > 0);
    _curr = enterExtent(0);
    // The first extent may hold no records. Moving on now keeps the rule that a null _curr means
    // the end of the whole list.
    if (_curr.isNull())
        advance();
}

DiskLoc ParallelCollectionScanCmd::ExtentRunner::enterExtent(std::size_t index) {
    _currentExtent = index;
    // The extent is checked first, since its length and firstRecord are used right after. All of
    // its pages are then touched at once, as the whole extent is about to be read.
    const Extent* const extent = _extentManager->scannedExtent(_extents[index]);
    touchPages(reinterpret_cast<const char*>(extent), static_cast<std::size_t>(extent->length));
    return scanned(extent->firstRecord);
}

DiskLoc ParallelCollectionScanCmd::ExtentRunner::scanned(const DiskLoc& loc) {
    if (!loc.isNull())
        _extentManager->scannedRecord(loc, &_loopGuard);
    return loc;
}

// Tries the next record of the current extent, then the following extents. With extents A, B and C
// where B is empty, the step after A's last record lands on C's first. If no extent is left, _curr
// stays null, and a further call changes nothing.
void ParallelCollectionScanCmd::ExtentRunner::advance() {
    if (!_curr.isNull()) {
        _curr = scanned(_extentManager->getNextRecordInExtent(_curr));
        if (!_curr.isNull())
            return;
    }
    while (_curr.isNull() && _currentExtent + 1 < _extents.size())
        _curr = enterExtent(_currentExtent + 1);
}

void ParallelCollectionScanCmd::ExtentRunner::setYieldPolicy(YieldPolicy policy) {
    (void)policy;
    invariant(false);
}

Runner::RunnerState ParallelCollectionScanCmd::ExtentRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    // Tested before _curr, because kill clears only the collection and leaves _curr where it
    // stood. A killed runner thus reports RUNNER_DEAD here, while isEOF answers true.
    if (!_collection)
        return RUNNER_DEAD;
    if (_curr.isNull())
        return RUNNER_EOF;
    if (objOut)
        *objOut = _collection->documentAt(_curr);
    if (dlOut)
        *dlOut = _curr;
    // Steps on after the outputs are filled, so dlOut names the record just returned while _curr
    // already names the next.
    advance();
    return RUNNER_ADVANCED;
}

bool ParallelCollectionScanCmd::ExtentRunner::isEOF() {
    return !_collection || _curr.isNull();
}

void ParallelCollectionScanCmd::ExtentRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (type != INVALIDATION_DELETION)
        return;
    // Must happen while the record's links can still be read, since advance follows them from
    // _curr. Deleting any other record leaves the position alone.
    if (dl == _curr)
        advance();
    // A deletion changes the chain of records the guard has been following, so its loop check
    // starts afresh.
    _loopGuard.restart();
}

void ParallelCollectionScanCmd::ExtentRunner::kill() {
    _collection = nullptr;
}

Status ParallelCollectionScanCmd::ExtentRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    (void)explainOut;
    (void)planInfoOut;
    return Status(ErrorCode::InternalError, "no");
}

ParallelCollectionScanCmd::ParallelCollectionScanCmd()
    : Command("parallelCollectionScan", {.lock = LockType::kRead, .slaveOk = true}) {}

Status ParallelCollectionScanCmd::checkAuthForCommand(ClientBasic* client, const std::string& dbname,
                                                      const BSONObj& cmdObj) {
    ActionSet actions;
    actions.addAction(ActionType::find);
    const Privilege privilege(parseResourcePattern(dbname, cmdObj), actions);
    if (client->getAuthorizationSession()->isAuthorizedForPrivilege(privilege))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "Unauthorized");
}

bool ParallelCollectionScanCmd::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                                    BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    // String() refuses a collection name of another type, with code 13111, before the database is
    // touched.
    const std::string ns = commandNamespace(dbname, cmdObj.getField(name).String());
    Client& client = cc();
    // The database comes from the context already set on this client, so run needs one to be in
    // place.
    Database* const db = client.getContext()->db();
    Collection* const collection = db->getCollection(ns);
    if (!collection) {
        errmsg = "ns does not exist";
        return false;
    }
    const int numCursors = requestedCursors(cmdObj.getField("numCursors"));
    // The cast covers negative numbers too: -1 becomes 4294967295 and fails the upper bound. Zero
    // also stands for a missing or non-numeric value. Past this check, the modulo below cannot
    // divide by zero.
    if (numCursors == 0 || static_cast<unsigned>(numCursors) > kMaxParallelCursors) {
        errmsg = "numCursors has to be between 1 and 10000";
        return false;
    }

    std::vector<std::vector<DiskLoc>> groups;
    ExtentManager& extentManager = db->getExtentManager();
    const long long maxExtents = extentManager.maxExtentCount();
    std::size_t k = 0;
    for (DiskLoc e = collection->details()->firstExtent(); !e.isNull(); ++k) {
        // A chain still going after maxExtents extents must loop, and is refused instead of being
        // followed without end.
        if (static_cast<long long>(k) >= maxExtents)
            extentManager.refuseExtentLoop(e, maxExtents);
        const Extent* const extent = extentManager.scannedExtent(e);
        // The first numCursors extents each open a group, and later ones go round. With 5 extents
        // and 2 cursors, extents 0, 2 and 4 form one group, 1 and 3 the other. With fewer extents
        // than cursors, no group is left empty.
        if (groups.size() < static_cast<std::size_t>(numCursors))
            groups.push_back({e});
        else
            groups[k % static_cast<std::size_t>(numCursors)].push_back(e);
        e = extent->xnext;
    }

    BSONArrayBuilder cursors(result.subarrayStart("cursors"));
    // The extent walk is complete before the first cursor opens, so a refused chain leaves no
    // cursors behind. A collection with no extents gives an empty array.
    for (const std::vector<DiskLoc>& group : groups) {
        auto* runner = new ExtentRunner(ns, db, collection, group);
        // Not deleted here: the cursor owns the runner and outlives this request, to be found
        // again by the id in the reply.
        auto* cursor = new ClientCursor(collection, runner, 0, BSONObj());
        // Nested builders share one buffer, so cursorDoc must be done before "ok" is appended to
        // entry, and entry before the next group starts.
        BSONObjBuilder entry(cursors.subobjStart());
        BSONObjBuilder cursorDoc(entry.subobjStart("cursor"));
        cursorDoc.appendArray("firstBatch", BSONObj());
        cursorDoc.append("ns", ns);
        cursorDoc.append("id", static_cast<long long>(cursor->cursorid()));
        cursorDoc.done();
        entry.append("ok", true);
        entry.done();
    }
    cursors.done();
    return true;
}

}  // namespace telvo
