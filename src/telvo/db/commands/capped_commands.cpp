// The commands that turn an ordinary collection's documents into a capped
// collection: cloneCollectionAsCapped copies a collection into a new capped
// collection of another name in the same database; convertToCapped replaces
// a collection by a capped copy of itself (copy into a temporary capped
// collection, drop the source, rename the copy). Both copy through
// copyIntoCappedCollection. No state; they run under the lock the
// dispatcher takes (the database's, the global one for convertToCapped).
//
// A copy stops at the first document the target refuses: the capped target
// evicts its oldest documents by itself, so a refusal is a real failure,
// and convertToCapped then keeps the source.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/global_write_command.h"
#include "telvo/db/commands/stopped_index_builds.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

std::string stringField(const BSONObj& cmdObj, StringData name) {
    const BSONElement e = cmdObj.getField(name);
    return e.type() == String ? e.str() : std::string();
}

double sizeField(const BSONObj& cmdObj) {
    const BSONElement e = cmdObj.getField("size");
    return e.isNumber() ? e.numberDouble() : 0;
}

// Where the copy of a source starts: the first record of its first extent
// beyond which at most twice the target's size of data lies, skipping
// whole extents but never the last. The skipped extents' lengths are kept
// so that they are logged in their place, after the target is created.
struct CopyStart {
    DiskLoc firstRecord;
    long long excessSize = 0;
    std::vector<int> skippedLengths;
};

// The walk follows extent links of a data file, before anything is
// written: one that meets more extents than the files can hold is refused,
// as its links loop (extents of no positive length would keep it going).
CopyStart copyStart(Database* database, Collection* source, double size) {
    CopyStart start;
    start.excessSize = static_cast<long long>(static_cast<double>(source->dataSize()) - size * 2);
    const ExtentManager& extents = database->getExtentManager();
    const NamespaceDetails* details = source->details();
    DiskLoc extentLoc = details->firstExtent();
    if (extentLoc.isNull())
        return start;
    const long long maxExtents = extents.maxExtentCount();
    long long excessSize = start.excessSize;
    const Extent* extent = NamespaceDetails::chainedExtent(extents, extentLoc, DiskLoc(), source->ns());
    while (excessSize > extent->length && extentLoc != details->lastExtent()) {
        if (static_cast<long long>(start.skippedLengths.size()) >= maxExtents)
            extents.refuseExtentLoop(extent->xnext, maxExtents);
        start.skippedLengths.push_back(extent->length);
        excessSize -= extent->length;
        const DiskLoc linkedFrom = extentLoc;
        extentLoc = extent->xnext;
        extent = NamespaceDetails::chainedExtent(extents, extentLoc, linkedFrom, source->ns());
    }
    start.firstRecord = extent->firstRecord;
    return start;
}

void logSkippedExtents(const CopyStart& start) {
    long long excessSize = start.excessSize;
    for (const int length : start.skippedLengths) {
        LOG(2) << "cloneCollectionAsCapped skipping extent of size " << length;
        excessSize -= length;
        LOG(6) << "excessSize: " << excessSize;
    }
}

// Copies the documents of fromName into a new capped collection toName of
// size bytes in database (both short names). With temp the target carries
// the temporary option; with logForReplication its creation and each insert
// go to the oplog.
Status copyIntoCappedCollection(Database* database, const std::string& fromName, const std::string& toName,
                                double size, bool temp, bool logForReplication) {
    const std::string fromNs = database->name() + "." + fromName;
    const std::string toNs = database->name() + "." + toName;

    Collection* const source = database->getCollection(fromNs);
    if (!source)
        return Status(ErrorCode::NamespaceNotFound, "source collection " + fromNs + " does not exist");
    if (database->getCollection(toNs))
        return Status(ErrorCode::NamespaceExists, "to collection already exists");

    const CopyStart start = copyStart(database, source, size);
    {
        Client::Context ctx(toNs);
        BSONObjBuilder spec;
        spec.appendBool("capped", true);
        spec.append("size", size);
        if (temp)
            spec.appendBool("temp", true);
        std::string errmsg;
        if (!createCollectionWithOptions(toNs, spec.obj(), errmsg, logForReplication))
            return Status(ErrorCode::InternalError, errmsg);
    }
    logSkippedExtents(start);

    std::unique_ptr<Runner> runner = makeCollectionScanRunner(fromNs, 1, start.firstRecord);
    Collection* const target = database->getCollection(toNs);
    massert(17301, "toCollection", target != nullptr);

    BSONObj doc;
    while (true) {
        switch (runner->getNext(&doc, nullptr)) {
            case Runner::RUNNER_ADVANCED: {
                const StatusWith<DiskLoc> inserted = target->insertDocument(doc, true);
                if (!inserted.isOK())
                    return Status(inserted.getStatus().code(),
                                  "document refused by the capped copy: " + inserted.getStatus().reason());
                if (logForReplication)
                    logInsert(target, inserted.getValue(), toNs.c_str(), doc);
                getDur().commitIfNeeded();
                break;
            }
            case Runner::RUNNER_EOF:
                return Status::OK();
            case Runner::RUNNER_DEAD:
                database->dropCollection(toNs);
                return Status(ErrorCode::InternalError, "runner turned dead while iterating");
            case Runner::RUNNER_ERROR:
                return Status(ErrorCode::InternalError, "runner error while iterating");
        }
    }
}

Database* currentDatabase() {
    Client::Context* const context = cc().getContext();
    return context ? context->db() : nullptr;
}

class CmdCloneCollectionAsCapped final : public Command {
public:
    CmdCloneCollectionAsCapped() : Command("cloneCollectionAsCapped", {.lock = LockType::kWrite}) {}

    void help(std::ostream& help) const override {
        help << "{ cloneCollectionAsCapped:<fromName>, toCollection:<toName>, size:<sizeInBytes> }";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
        const std::string target = stringField(cmdObj, "toCollection");
        uassert(16708, "bad 'toCollection' value", !target.empty());
        ActionSet targetActions;
        targetActions.addAction(ActionType::insert);
        targetActions.addAction(ActionType::createIndex);
        targetActions.addAction(ActionType::convertToCapped);
        out->push_back(
            Privilege(ResourcePattern::forExactNamespace(NamespaceString(dbname + "." + target)), targetActions));
    }

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string from = stringField(cmdObj, "cloneCollectionAsCapped");
        const std::string to = stringField(cmdObj, "toCollection");
        const double size = sizeField(cmdObj);
        const bool temp = cmdObj.getField("temp").trueValue();
        if (from.empty() || to.empty() || size == 0) {
            errmsg = "invalid command spec";
            return false;
        }
        return appendCommandStatus(result, copyIntoCappedCollection(currentDatabase(), from, to, size, temp, true));
    }
} cmdCloneCollectionAsCapped;

class CmdConvertToCapped final : public GlobalWriteCommand {
public:
    CmdConvertToCapped() : GlobalWriteCommand("convertToCapped", {.logTheOp = true}) {}

    void help(std::ostream& help) const override {
        help << "{ convertToCapped:<fromCollectionName>, size:<sizeInBytes> }";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::convertToCapped));
    }
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        return stopIndexBuildsOfFirstField(dbname, cmdObj);
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        StoppedIndexBuilds stopped(stopIndexBuilds(dbname, cmdObj));
        BackgroundOperation::assertNoneForDatabase(dbname);

        const std::string from = stringField(cmdObj, "convertToCapped");
        const double size = sizeField(cmdObj);
        if (from.empty() || size == 0) {
            errmsg = "invalid command spec";
            return false;
        }
        const std::string tmpName = "tmp.convertToCapped." + from;
        const std::string fromNs = dbname + "." + from;
        const std::string tmpNs = dbname + "." + tmpName;

        Database* const database = currentDatabase();
        if (database->getCollection(tmpNs)) {
            const Status dropped = database->dropCollection(tmpNs);
            if (!dropped.isOK())
                return appendCommandStatus(result, dropped);
        }

        const Status copied = copyIntoCappedCollection(database, from, tmpName, size, true, false);
        if (!copied.isOK()) {
            // The source is kept whole; a partial copy is of no use.
            if (database->getCollection(tmpNs))
                database->dropCollection(tmpNs);
            return appendCommandStatus(result, copied);
        }
        verify(database->getCollection(tmpNs));

        const Status dropped = database->dropCollection(fromNs);
        if (!dropped.isOK())
            return appendCommandStatus(result, dropped);
        // The source and its indexes are gone: their builds are not resumed.
        stopped.release();
        return appendCommandStatus(result, database->renameCollection(tmpNs, fromNs, false));
    }
} cmdConvertToCapped;

}  // namespace
}  // namespace telvo
