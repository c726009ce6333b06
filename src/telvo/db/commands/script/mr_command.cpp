#include "telvo/db/commands/script/mr_command.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/document_copies.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/script/mr_config.h"
#include "telvo/db/commands/script/mr_state.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/util/progress_meter.h"

namespace telvo::mr {

namespace {

MapReduceCommand mapReduceCommand;

constexpr long long kMrLimitWarning = 0x4000000;
constexpr int kMrDocumentsBetweenInterruptChecks = 100;
// The documents held for one batch of map calls stop growing past this
// many bytes.
constexpr std::size_t kMapBatchBytes = 1 << 20;

// Keeps a cursor without a runner open on the input collection for the
// whole run, so that the range deleter leaves the documents the scan may
// still read.
class RangePreserver {
public:
    RangePreserver(const std::string& ns, Collection* collection) : _ns(ns) {
        invariant(collection);
        auto* cursor = new ClientCursor(collection);
        _pin = std::make_unique<ClientCursorPin>(collection, cursor->cursorid());
    }
    ~RangePreserver() {
        try {
            const Client::ReadContext ctx(_ns);
            _pin->deleteUnderlying();
            _pin.reset();
        } catch (const std::exception& e) {
            log() << "mr could not release its cursor on " << _ns << causedBy(e);
        }
    }
    RangePreserver(const RangePreserver&) = delete;
    RangePreserver& operator=(const RangePreserver&) = delete;

private:
    const std::string _ns;
    std::unique_ptr<ClientCursorPin> _pin;
};

// Drops the scratch collections when the guarded block is left; a failure
// of the drop itself is swallowed.
class TempCollectionsGuard {
public:
    explicit TempCollectionsGuard(State& state) : _state(state) {
    }
    ~TempCollectionsGuard() {
        try {
            if (_state.isOnDisk())
                _state.dropTempCollections();
        } catch (...) {
        }
    }
    TempCollectionsGuard(const TempCollectionsGuard&) = delete;
    TempCollectionsGuard& operator=(const TempCollectionsGuard&) = delete;

private:
    State& _state;
};

}  // namespace

namespace {

// Maps the documents of batch from the first, taking each pause the state
// asks for (State::emit) as a document's end: after it come the size check
// that may be due, every kMrDocumentsBetweenInterruptChecks documents the
// interrupt check, and the progress. Returns true once the configuration's
// limit is reached.
bool mapBatch(Runner* runner, State& state, const std::vector<BSONObj>& batch, ProgressMeter& progress,
              long long* mapMicros, long long& num) {
    const Config& config = state.config();
    std::size_t mapped = 0;
    while (mapped < batch.size()) {
        std::size_t calls = 0;
        if (mapMicros) {
            const Timer mapTimer;
            calls = config.mapper->mapEach(&batch[mapped], batch.size() - mapped);
            *mapMicros += static_cast<long long>(mapTimer.micros());
        } else {
            calls = config.mapper->mapEach(&batch[mapped], batch.size() - mapped);
        }
        verify(calls != 0 && calls <= batch.size() - mapped);
        mapped += calls;
        num += static_cast<long long>(calls);
        if (state.sizeCheckDue()) {
            // The check may reduce and write to the incremental collection,
            // which takes that database's write lock: the scan's read lock
            // is given up meanwhile. A nested lock cannot be given up, and
            // the check then waits for a later document or the end.
            runner->saveState();
            {
                const ConditionalTempReleaseLock release;
                if (release.released() || !Lock::isLocked())
                    state.checkSize();
            }
            uassert(ErrorCode::OperationIncomplete,
                    "mr emit phase stopped: the input collection went away while it yielded", runner->restoreState());
        }
        if (num % kMrDocumentsBetweenInterruptChecks == 0)
            killCurrentOp.checkForInterrupt();
        progress.hit(static_cast<int>(calls));
        if (config.limit != 0 && num >= config.limit)
            return true;
    }
    return false;
}

}  // namespace

long long mapDocuments(Runner* runner, State& state, const CollectionShardingViewPtr& metadata, ProgressMeter& progress,
                       long long* mapMicros, std::size_t batchDocuments) {
    const Config& config = state.config();
    long long num = 0;
    // Owned: the runner may yield, and its documents move, before a batch
    // is mapped.
    std::vector<BSONObj> batch;
    DocumentCopies copies;
    std::size_t batchBytes = 0;
    BSONObj doc;
    Runner::RunnerState runnerState;
    while ((runnerState = runner->getNext(&doc, nullptr)) == Runner::RUNNER_ADVANCED) {
        if (metadata && !metadata->keyBelongsToMe(doc.extractFields(metadata->getKeyPattern())))
            continue;
        batch.push_back(copies.copy(doc));
        batchBytes += static_cast<std::size_t>(doc.objsize());
        // A batch ends where an interrupt check or the limit falls, and in
        // JS mode, whose emits the state does not see, after each document.
        const long long reached = num + static_cast<long long>(batch.size());
        if (batch.size() < (state.jsMode() ? 1 : batchDocuments) && batchBytes < kMapBatchBytes &&
            reached % kMrDocumentsBetweenInterruptChecks != 0 && (config.limit == 0 || reached < config.limit))
            continue;
        if (mapBatch(runner, state, batch, progress, mapMicros, num))
            return num;
        batch.clear();
        batchBytes = 0;
    }
    if (mapBatch(runner, state, batch, progress, mapMicros, num))
        return num;
    // Going on with what was mapped would answer part of the input as the
    // whole, and could replace the output collection with it.
    uassert(ErrorCode::OperationIncomplete,
            runnerState == Runner::RUNNER_DEAD
                ? std::string("mr emit phase stopped: the input collection went away while it yielded")
                : "mr emit phase failed: " + doc.toString(),
            runnerState == Runner::RUNNER_EOF);
    return num;
}

MapReduceCommand::MapReduceCommand()
    : Command("mapReduce", {.lock = LockType::kNone, .slaveOverrideOk = true, .oldName = "mapreduce"}) {}

bool MapReduceCommand::slaveOk() const {
    return !replicationFace().isReplicaSetMember();
}

void MapReduceCommand::help(std::ostream& help) const {
    help << "Run a map/reduce operation on the server.\n"
         << "Note this is used for aggregation, not querying, in TelvoDB.\n"
         << "see the documentation page on map-reduce";
}

void MapReduceCommand::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                             std::vector<Privilege>* out) {
    const Config::OutputOptions outputOptions = parseOutputOptions(dbname, cmdObj);
    const ResourcePattern inputResource = parseResourcePattern(dbname, cmdObj);
    uassert(17142, "Invalid input resource " + inputResource.toString(), inputResource.isExactNamespacePattern());
    ActionSet readActions;
    readActions.addAction(ActionType::find);
    out->push_back(Privilege(inputResource, readActions));
    if (outputOptions.outType == Config::INMEMORY)
        return;
    ActionSet writeActions;
    writeActions.addAction(ActionType::insert);
    if (outputOptions.outType == Config::REPLACE)
        writeActions.addAction(ActionType::remove);
    else
        writeActions.addAction(ActionType::update);
    const NamespaceString outputNs(outputOptions.finalNamespace);
    uassert(17143, "Invalid target namespace " + outputOptions.finalNamespace, outputNs.isValidNamespace());
    out->push_back(Privilege(ResourcePattern::forExactNamespace(outputNs), writeActions));
}

bool MapReduceCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                           BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    const Timer timer;
    Client* const client = currentClientOrNull();
    verify(client);
    CurOp* const op = client->curop();
    const Config config(dbname, cmdObj);
    LOG(1) << "mr ns: " << config.ns;
    uassert(16149, "cannot run map reduce without the js engine", globalScriptEngine);
    // The output namespace comes from the request: refused before anything
    // is created when it names no collection, whether or not authorization
    // checked it.
    if (config.outputOptions.outType != Config::INMEMORY)
        uassert(17143, "Invalid target namespace " + config.outputOptions.finalNamespace,
                NamespaceString(config.outputOptions.finalNamespace).isValidNamespace());

    std::unique_ptr<RangePreserver> rangePreserver;
    CollectionShardingViewPtr metadata;
    {
        Client::ReadContext ctx(config.ns);
        if (Collection* const collection = ctx.ctx().db()->getCollection(config.ns))
            rangePreserver = std::make_unique<RangePreserver>(config.ns, collection);
        if (shardingFace().needsMetadataForConnection())
            metadata = shardingFace().getCollectionMetadata(config.ns);
    }

    BSONObjBuilder counts;
    BSONObjBuilder timing;
    State state(config);
    if (!state.sourceExists()) {
        errmsg = "ns doesn't exist";
        return false;
    }
    if (replicationFace().isReplicaSetMember() && state.isOnDisk() && !replicationFace().isMasterForDatabase(dbname)) {
        errmsg = "not master";
        return false;
    }

    try {
        state.init();
        state.prepTempCollection();
        const TempCollectionsGuard dropTemps(state);
        // The phases are one run of the scope's calls: its script engine
        // keeps its lock until the run ends, inside the state's life.
        const CallRun scriptCalls;

        const unsigned long long total = config.filter.isEmpty() ? static_cast<unsigned>(state.incomingDocuments()) : 1;
        ProgressMeter& emitProgress = op->setMessage("m/r: (1/3) emit phase", "M/R: (1/3) Emit Progress", total, 3);
        if (config.limit >= kMrLimitWarning)
            wassert(config.limit < kMrLimitWarning);

        long long num = 0;
        long long mapMicros = 0;
        {
            const ProgressMeterFinisher finishEmit(emitProgress);
            const Lock::DBRead lock(config.ns);
            const Client::Context ctx(config.ns, storageGlobalParams.dbpath, false);
            std::unique_ptr<CanonicalQuery> canonical;
            uassert(17238, "Can't canonicalize query " + config.filter.toString(),
                    CanonicalQuery::canonicalize(config.ns, config.filter, config.sort, BSONObj(), &canonical).isOK());
            Runner* rawRunner = nullptr;
            uassert(17239, "Can't get runner for query " + config.filter.toString(),
                    getRunner(canonical.release(), &rawRunner).isOK());
            const std::unique_ptr<Runner> runner(rawRunner);
            const ScopedRunnerRegistration registration(runner.get());
            runner->setYieldPolicy(Runner::YIELD_AUTO);
            num = mapDocuments(runner.get(), state, metadata, emitProgress, config.verbose ? &mapMicros : nullptr);
        }
        killCurrentOp.checkForInterrupt();

        counts.appendFittingNumber("input", num);
        const long long emits = state.numEmits();
        counts.appendFittingNumber("emit", emits);
        timing.appendFittingNumber("mapTime", mapMicros / 1000);
        timing.append("emitLoop", static_cast<int>(timer.millis()));

        ProgressMeter& reduceProgress =
            op->setMessage("m/r: (2/3) final reduce in memory", "M/R: (2/3) Final In-Memory Reduce Progress");
        const Timer reduceTimer;
        state.reduceInMemory();
        state.dumpToInc();
        state.finalReduce(op, reduceProgress);
        const long long reduceMicros = static_cast<long long>(reduceTimer.micros());

        counts.appendFittingNumber("reduce", state.numReduces());
        timing.appendFittingNumber("reduceTime", reduceMicros / 1000);
        timing.append("mode", state.jsMode() ? "js" : "mixed");

        long long outputCount = 0;
        if (state.isOnDisk() && config.outputOptions.outType != Config::INMEMORY)
            outputCount = state.postProcessCollection(op, reduceProgress);
        else
            outputCount = state.numInMemKeys();
        state.appendResults(result);

        timing.append("total", static_cast<int>(timer.millis()));
        result.append("timeMillis", static_cast<int>(timer.millis()));
        counts.appendFittingNumber("output", outputCount);
        if (config.verbose)
            result.append("timing", timing.obj());
        result.append("counts", counts.obj());

        if (outputCount == 0 && emits != 0) {
            result.append("cmd", cmdObj);
            errmsg = "there were emits but no data!";
            return false;
        }
        return true;
    } catch (const SendStaleConfigException& e) {
        log() << "mr detected stale config, should retry" << causedBy(e);
        throw;
    } catch (const DBException& e) {
        log() << "mr failed, removing collection" << causedBy(e);
        throw;
    } catch (const std::exception& e) {
        log() << "mr failed, removing collection" << causedBy(e);
        throw;
    } catch (...) {
        log() << "mr failed for unknown reason, removing collection";
        throw;
    }
}

}  // namespace telvo::mr
