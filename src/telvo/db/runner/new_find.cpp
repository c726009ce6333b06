#include "telvo/db/runner/new_find.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/optime.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/oplog_start.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_tree.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/eof_runner.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/runner/internal_runner.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// "<database>.<collection>" with both parts present.
bool isValidNamespace(const std::string& ns) {
    const std::string::size_type dot = ns.find('.');
    return dot != std::string::npos && dot > 0 && dot + 1 < ns.size();
}

// A reply buffer that starts with room for the prefix.
void reservePrefix(BufBuilder& bb) {
    bb.grow(kReplyPrefixSize);
}


void appendDocument(BufBuilder& bb, const BSONObj& obj) {
    bb.appendBuf(obj.bytes(), obj.objsize());
}

// The oplog position a returned document shows: its "ts" when that is a
// date or a time stamp (the eight value bytes as seconds and increment).
bool oplogPositionOf(const BSONObj& obj, OpTime* position) {
    const BSONElement e = obj.getField("ts");
    if (e.type() != Date && e.type() != Timestamp)
        return false;
    const unsigned long long bits = e.date();
    *position = OpTime(static_cast<std::uint32_t>(bits >> 32), static_cast<std::uint32_t>(bits));
    return true;
}

bool enoughForFirstBatch(const LiteParsedQuery& pq, int numDocs, int bytesBuffered) {
    if (pq.getNumToReturn() == 0)
        return numDocs >= kFirstBatchDefaultDocs || bytesBuffered > kFirstBatchDefaultBytes;
    return numDocs >= pq.getNumToReturn() || bytesBuffered > kMaxBatchBytes;
}

// Chunk versions are the same when their major and minor counters are, and
// their epochs too where both carry one.
bool sameChunkVersion(const ChunkVersion& a, const ChunkVersion& b) {
    if (a.combined() != b.combined())
        return false;
    const OID noEpoch;
    return a.epoch() == noEpoch || b.epoch() == noEpoch || a.epoch() == b.epoch();
}

bool tryPlanSummary(Runner* runner, CurOp& curop) {
    PlanInfo* rawInfo = nullptr;
    const Status status = runner->getInfo(nullptr, &rawInfo);
    std::unique_ptr<PlanInfo> info(rawInfo);
    if (!status.isOK() || !info)
        return false;
    curop.setPlanSummary(info->planSummary);
    return true;
}

}  // namespace

MsgData* finishReply(BufBuilder& bb, int resultFlags, long long cursorId, int startingFrom, int nReturned) {
    QueryResult reply(bb.buf());
    reply.header().setLen(bb.length());
    reply.header().setId(0);
    reply.header().setResponseTo(0);
    reply.header().setOperation(opReply);
    reply.setResultFlags(resultFlags);
    reply.setCursorId(cursorId);
    reply.setStartingFrom(startingFrom);
    reply.setNReturned(nReturned);
    return reinterpret_cast<MsgData*>(bb.releaseBuffer());
}

void startQueryRequest(const QueryMessage& q, CurOp& curop) {
    const std::string& ns = q.ns;
    uassert(16332, "can't have an empty ns", !ns.empty());
    uassert(16256, "Invalid ns [" + ns + "]", isValidNamespace(ns));

    OpDebug& debug = curop.debug();
    debug.ns = ns;
    debug.ntoreturn = q.ntoreturn;
    debug.query = q.query;
    curop.setQuery(ns, q.query);
}

namespace {

// The runner of a query: an EOF runner without a collection, the oplog
// start search for an oplog replay, else the general selection. It owns cq.
std::unique_ptr<Runner> chooseRunner(Collection* collection, CanonicalQuery* cq, const std::string& ns,
                                     bool oplogReplay, bool needsShardMetadata) {
    Runner* rawRunner = nullptr;
    Status selection = Status::OK();
    if (!collection) {
        rawRunner = new EOFRunner(cq, ns);
    } else if (oplogReplay) {
        selection = getOplogStartHack(collection, cq, &rawRunner);
    } else {
        selection = getRunner(collection, cq, &rawRunner,
                              needsShardMetadata ? QueryPlannerParams::INCLUDE_SHARD_FILTER
                                                 : QueryPlannerParams::DEFAULT);
    }
    uassert(17007, "Unable to execute query: " + selection.reason(), selection.isOK());
    verify(nullptr != rawRunner);
    return std::unique_ptr<Runner>(rawRunner);
}

// What the first batch of a query found.
struct FirstBatch {
    Runner::RunnerState state = Runner::RUNNER_EOF;
    int numResults = 0;
    bool saveClientCursor = false;
    OpTime slaveReadTill;
    bool readPosition = false;
};

// Runs the runner until the first batch is full, appending its documents
// to bb (none for an explain).
FirstBatch runFirstBatch(Runner* runner, const LiteParsedQuery& pq, bool oplogReplay, CurOp& curop,
                         BufBuilder& bb) {
    const bool isExplain = pq.isExplain();
    FirstBatch batch;
    ScopedRunnerRegistration safety(runner);
    runner->setYieldPolicy(Runner::YIELD_AUTO);
    bool gotPlanSummary = tryPlanSummary(runner, curop);

    // The batch is one run of the matcher's calls (a $where's script
    // engine keeps its lock for it); the runner outlives it.
    const CallRun matcherCalls;
    BSONObj current;
    while (Runner::RUNNER_ADVANCED == (batch.state = runner->getNext(&current, nullptr))) {
        if (!isExplain)
            appendDocument(bb, current);
        ++batch.numResults;
        if (!gotPlanSummary)
            gotPlanSummary = tryPlanSummary(runner, curop);
        if (oplogReplay && oplogPositionOf(current, &batch.slaveReadTill))
            batch.readPosition = true;

        if (isExplain) {
            if (!pq.wantMore() && pq.getNumToReturn() > 0 && batch.numResults >= pq.getNumToReturn())
                break;
        } else if (enoughForFirstBatch(pq, batch.numResults, bb.length())) {
            if (verboseQueryLogging())
                log() << "Enough for first batch, wantMore=" << pq.wantMore()
                      << " numToReturn=" << pq.getNumToReturn() << " numResults=" << batch.numResults;
            if (pq.wantMore() && pq.getNumToReturn() != 1) {
                if (verboseQueryLogging())
                    log() << " runner EOF=" << runner->isEOF();
                batch.saveClientCursor = !runner->isEOF();
            }
            break;
        }
    }
    return batch;
}

// The runner's explain record, for an explain or a profiled database; an
// explain's reply is its document alone.
std::unique_ptr<TypeExplain> explainFirstBatch(Runner* runner, const LiteParsedQuery& pq, bool wanted,
                                               CurOp& curop, BufBuilder& bb, int* numResults) {
    std::unique_ptr<TypeExplain> explain;
    if (!wanted)
        return explain;
    const bool isExplain = pq.isExplain();
    TypeExplain* rawExplain = nullptr;
    const Status explainStatus = runner->getInfo(&rawExplain, nullptr);
    explain.reset(rawExplain);
    if (!explainStatus.isOK()) {
        explain.reset();
        if (isExplain) {
            error() << "could not produce explain of query '" << pq.getFilter().toString()
                    << "', error: " << explainStatus.reason();
            // The client asked for the explanation: it gets the error, not
            // an empty document it would take for one.
            uassertStatusOK(explainStatus);
        }
    } else if (isExplain) {
        explain->setServer(getHostNameCached() + ":" + std::to_string(serverGlobalParams.port));
        explain->setN(*numResults);
        explain->setMillis(curop.elapsedMillis());
        appendDocument(bb, explain->toBSON());
        *numResults = 1;
    }
    return explain;
}

// Parks the runner in a new client cursor: its id.
long long keepClientCursor(Collection* collection, std::unique_ptr<Runner> runner, const QueryMessage& q,
                           const LiteParsedQuery& pq, const FirstBatch& batch, bool oplogReplay,
                           const CollectionShardingViewPtr& collMetadata, CurOp& curop, int numResults) {
    runner->saveState();
    const BSONObj filter = pq.getFilter().getOwned();
    ClientCursor* cc = new ClientCursor(collection, runner.release(), q.queryOptions, filter);
    const long long ccId = cc->cursorid();
    if (verboseQueryLogging())
        log() << "caching runner with cursorid " << ccId << " after returning " << numResults << " results";
    if (oplogReplay && batch.readPosition)
        cc->slaveReadTill(batch.slaveReadTill);
    if (q.queryOptions & QueryOption_Exhaust)
        curop.debug().exhaust = true;
    cc->setCollMetadata(collMetadata);
    cc->incPos(numResults);
    cc->setLeftoverMaxTimeMicros(curop.remainingMaxTimeMicros());
    return ccId;
}

// The explain record's figures in the operation's debug record.
void recordExplain(const TypeExplain& explain, OpDebug& debug) {
    debug.scanAndOrder = explain.isScanAndOrderSet() && explain.getScanAndOrder();
    if (explain.isNScannedSet())
        debug.nscanned = explain.getNScanned();
    if (explain.isIDHackSet())
        debug.idhack = explain.getIDHack();
    if (!explain.stats.isEmpty())
        debug.execStats = explain.stats.getOwned();
}

}  // namespace

std::string runQueryMessage(const Message& m, const QueryMessage& q, CurOp& curop, Message& result) {
    (void)m;
    const std::string& ns = q.ns;
    startQueryRequest(q, curop);
    OpDebug& debug = curop.debug();

    Client::ReadContext ctx(ns);
    Collection* const collection = ctx.ctx().db()->getCollection(ns);

    std::unique_ptr<CanonicalQuery> cq;
    const Status canonStatus = CanonicalQuery::canonicalize(q, &cq);
    uassert(17287, "Can't canonicalize query: " + canonStatus.toString(), canonStatus.isOK());
    verify(cq);
    if (verboseQueryLogging())
        log() << "Running query on new system: " << cq->toString();

    // The runner owns the canonical query from here on; pq stays valid while
    // the runner lives.
    const LiteParsedQuery& pq = cq->getParsed();
    const bool oplogReplay = (pq.getOptions() & QueryOption_OplogReplay) != 0;
    const bool tailable = (pq.getOptions() & QueryOption_CursorTailable) != 0;
    const bool isExplain = pq.isExplain();
    const bool needsShardMetadata = shardingFace().needsMetadataForConnection();

    std::unique_ptr<Runner> runner = chooseRunner(collection, cq.release(), ns, oplogReplay, needsShardMetadata);

    // A chunk migration that commits while the first batch runs may have
    // moved documents the batch has or has not seen: the router retries.
    const ChunkVersion shardingVersionAtStart = shardingFace().getVersion(ns);
    curop.setMaxTimeMicros(static_cast<std::uint64_t>(pq.getMaxTimeMS()) * 1000);
    killCurrentOp.checkForInterrupt();
    replicationFace().verifyReadsAllowed(&pq);
    CollectionShardingViewPtr collMetadata;
    if (needsShardMetadata)
        collMetadata = shardingFace().getCollectionMetadata(ns);

    BufBuilder bb(kQueryReplyInitialBytes);
    reservePrefix(bb);

    FirstBatch batch = runFirstBatch(runner.get(), pq, oplogReplay, curop, bb);
    const Runner::RunnerState state = batch.state;

    if (Runner::RUNNER_ERROR == state)
        uassertFailed(17144, "Runner error, memory limit for sort probably exceeded");
    // A runner killed midway (its collection dropped during a yield) has not
    // found every result: the client gets the error, not a short answer it
    // would take for the whole one.
    if (Runner::RUNNER_DEAD == state)
        uassertFailed(17406, "query runner error: " + Runner::statestr(state));
    if (tailable && collection && collection->numRecords() != 0 && pq.getNumToReturn() != 1) {
        batch.saveClientCursor = true;
    }

    const ChunkVersion shardingVersionAtEnd = shardingFace().getVersion(ns);
    if (!sameChunkVersion(shardingVersionAtStart, shardingVersionAtEnd))
        throw SendStaleConfigException(ns, "version changed during initial query", shardingVersionAtStart,
                                       shardingVersionAtEnd);

    int numResults = batch.numResults;
    const std::unique_ptr<TypeExplain> explain = explainFirstBatch(
        runner.get(), pq, isExplain || ctx.ctx().db()->getProfilingLevel() > 0, curop, bb, &numResults);

    long long ccId = 0;
    if (batch.saveClientCursor) {
        ccId = keepClientCursor(collection, std::move(runner), q, pq, batch, oplogReplay, collMetadata, curop,
                                numResults);
    } else if (verboseQueryLogging()) {
        log() << "not caching runner but returning " << numResults << " results\n";
    }

    result.setData(finishReply(bb, ResultFlag_AwaitCapable, ccId, 0, numResults), true);
    debug.cursorid = ccId == 0 ? -1 : ccId;
    debug.ntoskip = q.ntoskip;
    debug.nreturned = numResults;

    if (explain)
        recordExplain(*explain, debug);

    return debug.exhaust ? ns : std::string();
}

MsgData* runGetMore(const char* ns, int ntoreturn, long long cursorid, CurOp& curop, int pass, bool& exhaust,
                    bool* isCursorAuthorized) {
    exhaust = false;
    BufBuilder bb(kGetMoreReplyInitialBytes);
    reservePrefix(bb);

    std::optional<Client::ReadContext> ctx;
    ctx.emplace(ns);
    Collection* const collection = ctx->ctx().db()->getCollection(ns);
    uassert(17356, "collection dropped between getMore calls", collection);
    if (verboseQueryLogging())
        log() << "running getMore in new system, cursorid " << cursorid;
    replicationFace().verifyReadsAllowed(nullptr);

    int numResults = 0;
    int startingResult = 0;
    int resultFlags = ResultFlag_AwaitCapable;

    ClientCursorPin ccPin(collection, cursorid);
    ClientCursor* cc = ccPin.c();
    if (!cc) {
        resultFlags = ResultFlag_CursorNotFound;
        cursorid = 0;
    } else {
        // The id alone proves nothing: the cursor must be of this namespace
        // and the client must hold one of the users that opened it.
        uassert(17011, "auth error", ns == cc->ns() && cc->isAuthorizedForCurrentClient());
        *isCursorAuthorized = true;

        cc->setIdleTime(0);
        curop.setMaxTimeMicros(cc->getLeftoverMaxTimeMicros());
        killCurrentOp.checkForInterrupt();
        // A replica's get-more of the oplog tells how far it has read: the
        // first call of a request reports the position the cursor reached.
        if (0 == pass && !cc->getSlaveReadTill().isNull())
            replicationFace().updateSlaveLocation(curop, cc->ns().c_str(), cc->getSlaveReadTill());
        // An aggregation cursor's runner takes the locks it needs itself.
        if (cc->isAggCursor)
            ctx.reset();

        startingResult = cc->pos();
        Runner* runner = cc->getRunner();
        const int queryOptions = cc->queryOptions();
        const bool oplogReplay = (queryOptions & QueryOption_OplogReplay) != 0;
        const bool tailable = (queryOptions & QueryOption_CursorTailable) != 0;
        runner->restoreState();

        OpTime slaveReadTill;
        bool readPosition = false;
        BSONObj current;
        Runner::RunnerState state;
        {
            // The batch is one run of the matcher's calls, ended before the
            // cursor may go; the next batch may run on another thread.
            const CallRun matcherCalls;
            while (Runner::RUNNER_ADVANCED == (state = runner->getNext(&current, nullptr))) {
                appendDocument(bb, current);
                ++numResults;
                if (oplogReplay && oplogPositionOf(current, &slaveReadTill))
                    readPosition = true;
                if ((ntoreturn && numResults >= ntoreturn) || bb.length() > kMaxBatchBytes)
                    break;
            }
        }

        if (Runner::RUNNER_EOF == state && numResults == 0 && tailable &&
            (queryOptions & QueryOption_AwaitData) && curop.elapsedMillis() < kAwaitDataTimeoutMillis) {
            // The pin, the lock and the buffer are released on the way out.
            return nullptr;
        }

        if (Runner::RUNNER_ADVANCED == state || (Runner::RUNNER_EOF == state && tailable)) {
            cc->incPos(numResults);
            runner->saveState();
            if (verboseQueryLogging())
                log() << "getMore saving client cursor ended w/state " << Runner::statestr(state);
            if (readPosition)
                cc->slaveReadTill(slaveReadTill);
            exhaust = (queryOptions & QueryOption_Exhaust) != 0;
            cc->setLeftoverMaxTimeMicros(curop.remainingMaxTimeMicros());
        } else {
            verify(Runner::RUNNER_EOF == state || Runner::RUNNER_DEAD == state || Runner::RUNNER_ERROR == state);
            if (Runner::RUNNER_EOF != state) {
                // A runner that died or failed has not reached the end of
                // the results: the reply says so instead of ending the
                // cursor as if they were complete.
                bb.setLength(kReplyPrefixSize);
                BSONObjBuilder err;
                if (Runner::RUNNER_ERROR == state) {
                    ExceptionInfo("Runner error, memory limit for sort probably exceeded", 17144).append(err);
                } else {
                    ExceptionInfo("getMore runner error: " + Runner::statestr(state), 17406).append(err);
                }
                appendDocument(bb, err.obj());
                numResults = 1;
                resultFlags = ResultFlag_ErrSet;
            }
            ccPin.deleteUnderlying();
            cursorid = 0;
            if (verboseQueryLogging())
                log() << "getMore NOT saving client cursor, ended w/state " << Runner::statestr(state);
        }
    }

    if (verboseQueryLogging())
        log() << "getMore returned " << numResults << " results\n";
    return finishReply(bb, resultFlags, cursorid, startingResult, numResults);
}

namespace {

bool isLowerBoundOnTs(const MatchExpression& e) {
    return (e.matchType() == MatchExpression::GT || e.matchType() == MatchExpression::GTE) && e.path() == "ts";
}

// What the oplog's backward search tests: the filter's top-level lower bounds
// on "ts", or null when it has none. The search takes the newest entry that
// its filter rejects for the start, which is sound only for a test that,
// over entries in "ts" order, rejects a run of the oldest and accepts the
// rest: a lower bound on "ts" does, while any other condition (a namespace,
// an upper bound) rejects entries among those the query selects and would
// start the scan after them.
std::unique_ptr<MatchExpression> oplogStartFilter(const MatchExpression& filter) {
    if (isLowerBoundOnTs(filter))
        return filter.shallowClone();
    if (filter.matchType() != MatchExpression::AND)
        return nullptr;
    auto bounds = std::make_unique<AndMatchExpression>();
    for (std::size_t i = 0; i < filter.numChildren(); ++i) {
        if (isLowerBoundOnTs(*filter.getChild(i)))
            bounds->add(filter.getChild(i)->shallowClone());
    }
    if (bounds->numChildren() == 0)
        return nullptr;
    return bounds;
}

}  // namespace

Status getOplogStartHack(Collection* collection, CanonicalQuery* cq, Runner** out) {
    std::unique_ptr<CanonicalQuery> query(cq);
    if (!collection)
        return Status(ErrorCode::InternalError, "getOplogStartHack called with a NULL collection");

    const std::unique_ptr<MatchExpression> startFilter = oplogStartFilter(*query->root());
    if (!startFilter)
        return getRunner(collection, query.release(), out);

    DiskLoc startLoc;
    Runner::RunnerState state;
    {
        auto* oplogws = new WorkingSet();
        auto* stage = new OplogStart(query->getParsed().getNs(), startFilter.get(), oplogws);
        InternalRunner runner(collection, stage, oplogws);
        runner.setYieldPolicy(Runner::YIELD_AUTO);
        state = runner.getNext(nullptr, &startLoc);
    }

    if (Runner::RUNNER_EOF == state)
        return getRunner(collection, query.release(), out);
    if (Runner::RUNNER_ADVANCED != state)
        return Status(ErrorCode::InternalError, "quick oplog start location had error...?");

    CollectionScanParams params;
    params.ns = query->getParsed().getNs();
    params.start = startLoc;
    params.direction = CollectionScanParams::FORWARD;
    params.tailable = (query->getParsed().getOptions() & QueryOption_CursorTailable) != 0;

    auto* ws = new WorkingSet();
    auto* cs = new CollectionScan(params, ws, query->root());
    *out = new SingleSolutionRunner(collection, query.release(), nullptr, cs, ws);
    return Status::OK();
}

}  // namespace telvo
