// CompactCmd, the command "compact": has one collection's documents
// rewritten into new extents and its indexes rebuilt by the storage layer
// (Collection::compact). The command refuses unsafe targets, turns the
// request's padding options into CompactOptions, takes the database's write
// lock itself, and stops the collection's index builds for the work; they
// are restarted on every way out, a failed compaction included. No state.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/stopped_index_builds.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

// Test switch: the compaction itself fails with InternalError.
TELVO_FAIL_POINT_DEFINE(compactFails);

namespace {

// Both limits are themselves allowed: a factor of 4.0 passes and 4.01 is refused, 1048576 padding
// bytes pass and 1048577 are refused.
constexpr double kMaxPaddingFactor = 4.0;
constexpr int kMaxPaddingBytes = 1024 * 1024;

// The compaction options of the request; false with errmsg for bad ones.
bool readCompactOptions(const BSONObj& cmdObj, CompactOptions* options, std::string& errmsg) {
    // For these two the presence of the field decides, not its value, so a paddingFactor of 1.0
    // beside a true preservePadding is already a conflict.
    const bool hasFactor = cmdObj.hasFieldNamed("paddingFactor");
    const bool hasBytes = cmdObj.hasFieldNamed("paddingBytes");
    // An explicit preservePadding: false counts as absent, so {preservePadding: false,
    // paddingFactor: 1.5} goes on to the MANUAL branch. With no padding option at all, paddingMode
    // keeps the value CompactOptions starts with.
    if (cmdObj.getField("preservePadding").trueValue()) {
        options->paddingMode = CompactOptions::PRESERVE;
        if (hasFactor || hasBytes) {
            errmsg = "cannot mix preservePadding and paddingFactor|paddingBytes";
            return false;
        }
    } else if (hasFactor || hasBytes) {
        options->paddingMode = CompactOptions::MANUAL;
        if (hasFactor) {
            const BSONElement factor = cmdObj.getField("paddingFactor");
            // A factor that is not a number leaves by an exception instead of errmsg. No lock is
            // held at that point, since run() reads the options before it locks.
            massert(13118, "unexpected or missing type value in BSON object", factor.isNumber());
            options->paddingFactor = factor.numberDouble();
            if (options->paddingFactor < 1.0 || options->paddingFactor > kMaxPaddingFactor) {
                errmsg = "invalid padding factor";
                return false;
            }
        }
        if (hasBytes) {
            options->paddingBytes = cmdObj.getField("paddingBytes").numberInt();
            if (options->paddingBytes < 0 || options->paddingBytes > kMaxPaddingBytes) {
                errmsg = "invalid padding bytes";
                return false;
            }
        }
    }
    // Written only when the request names it; otherwise the default of CompactOptions stands.
    if (cmdObj.hasFieldNamed("validate"))
        options->validateDocuments = cmdObj.getField("validate").trueValue();
    return true;
}

class CompactCmd final : public Command {
public:
    // kNone because run() takes the database's write lock itself, after the checks that need no
    // catalog. A lock type named here would cover those checks as well.
    CompactCmd() : Command("compact", {.lock = LockType::kNone, .slaveOk = true, .entersMaintenanceMode = true}) {}

    void help(std::ostream& help) const override {
        help << "compact collection\n"
                "warning: this operation blocks the server and is slow. you can cancel with cancelOp()\n"
                "{ compact : <collection_name>, [force:<bool>], [validate:<bool>],\n"
                "  [paddingFactor:<num>], [paddingBytes:<num>] }\n"
                "  force - allows to run on a replica set primary\n"
                "  validate - check records are noncorrupt before adding to newly compacting extents. slower but "
                "safer (defaults to true in this version)\n";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::compact));
    }
    // The collection is found through the first field of the request, the same field run() reads
    // its name from, so both work on one namespace.
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        return stopIndexBuildsOfFirstField(dbname, cmdObj);
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement first = cmdObj.firstElement();
        // A first field of another type than string is treated like an empty name and gets the
        // same refusal.
        const std::string coll = first.type() == String ? first.str() : std::string();
        if (coll.empty() || dbname.empty()) {
            errmsg = "no collection name specified";
            return false;
        }
        ReplicationFace& replication = replicationFace();
        // The refusal needs all four conditions. A secondary, a server outside a replica set, or a
        // request with a true force goes on.
        if (replication.isReplicaSetMember() && replication.memberState() != MemberState::kSecondary &&
            replication.isMasterForDatabase(dbname) && !cmdObj.getField("force").trueValue()) {
            errmsg =
                "will not run compact on an active replica set primary as this is a slow blocking operation. use "
                "force:true to force";
            return false;
        }
        const std::string ns = dbname + "." + coll;
        if (!NamespaceString::normal(ns)) {
            errmsg = "bad namespace name";
            return false;
        }
        // Compares the first seven characters, dot included, so "system.indexes" is refused and
        // "systems" is not. A name shorter than seven characters is compared as it is and cannot
        // match.
        if (coll.compare(0, 7, "system.") == 0) {
            errmsg = "can't compact a system namespace";
            return false;
        }
        CompactOptions options;
        if (!readCompactOptions(cmdObj, &options, errmsg))
            return false;

        // From here to the return the database is write-locked. The lookup, the capped check and
        // the compaction must see the same collection, so none of them may move above this line.
        Lock::DBWrite lock(dbname);
        BackgroundOperation::assertNoneForNamespace(ns);
        Client::Context ctx(ns);
        Collection* const collection = ctx.db()->getCollection(ns);
        if (!collection) {
            errmsg = "namespace does not exist";
            return false;
        }
        if (collection->isCapped()) {
            errmsg = "cannot compact a capped collection";
            return false;
        }

        log() << "compact " << ns << " begin, options: " << options.toString();
        // Must stand before the first return that can follow the stop, as its destructor restarts
        // the builds. Being declared after lock and ctx it is destroyed before them, so the
        // restart still happens under the write lock.
        StoppedIndexBuilds stopped(stopIndexBuilds(dbname, cmdObj));
        // Placed after the builds were stopped, so that a test which turns it on also exercises
        // the restart.
        if (compactFails.shouldFail())
            return appendCommandStatus(result, Status(ErrorCode::InternalError, "fail point: compactFails"));
        const StatusWith<CompactStats> compacted = collection->compact(&options);
        if (!compacted.isOK())
            return appendCommandStatus(result, compacted.getStatus());
        // Reported only when there are some: a compaction that met no invalid document answers
        // with just ok.
        if (compacted.getValue().invalidObjects > 0)
            result.append("invalidObjects", compacted.getValue().invalidObjects);
        log() << "compact " << ns << " end";
        return true;
    }
} compactCmd;

}  // namespace
}  // namespace telvo
