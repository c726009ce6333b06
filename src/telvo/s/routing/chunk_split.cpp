// The chunk's splits: the automatic split of a chunk that grows, one split
// at a chosen point, and the shard requests they are built on.

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/chunk_request_replies.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/util/concurrency/ticketholder.h"

namespace telvo {

namespace {

// Counts auto-splits refused because the config servers are inconsistent;
// every 128th refusal is logged. Process-wide, without a lock.
std::atomic<int> inconsistentConfigSplitRefusals{0};
constexpr int kInconsistentConfigWarnEvery = 128;

// The first and last chunks of a collection split at this share of the
// threshold: they are the ones an ascending or descending key keeps
// writing into.
constexpr double kEdgeChunkThresholdShare = 0.9;
// A chunk asks its shard for split points once its written bytes pass
// this fraction of the threshold.
constexpr int kSplitCheckDivisor = 5;
// The automatic split asks for two points and cuts at the first, so that
// it leaves two chunks only when the chunk holds at least two chunks' worth.
constexpr int kAutoSplitPoints = 2;
// A split request names at most this many points.
constexpr size_t kMaxSplitPointsPerRequest = 8191;

// A split ticket of one chunk manager, taken without waiting and given back
// on every way out of the scope.
class SplitTicket {
public:
    explicit SplitTicket(TicketHolder& tickets) : _tickets(tickets), _taken(tickets.tryAcquire()) {}
    ~SplitTicket() {
        if (_taken)
            _tickets.release();
    }
    SplitTicket(const SplitTicket&) = delete;
    SplitTicket& operator=(const SplitTicket&) = delete;

    bool taken() const {
        return _taken;
    }

private:
    TicketHolder& _tickets;
    const bool _taken;
};

// The "splitVector" request of [min, max) of ns; the caller appends the
// limits.
void appendSplitVectorRange(BSONObjBuilder& cmd, const std::string& ns, const BSONObj& keyPattern,
                            const BSONObj& min, const BSONObj& max) {
    cmd.append("splitVector", ns);
    cmd.append("keyPattern", keyPattern);
    cmd.append("min", min);
    cmd.append("max", max);
}

// The sort that finds the last document in key order: each field of the
// pattern with its direction reversed, as a double.
BSONObj reversedKeySort(const BSONObj& keyPattern) {
    BSONObjBuilder sort;
    for (BSONObjIterator it(keyPattern); it.hasMore();) {
        const BSONElement field = it.next();
        const BSONType type = field.type();
        uassert(10163, "can only handle numbers here - which i think is correct",
                type == NumberDouble || type == NumberInt || type == NumberLong);
        sort.append(field.fieldNameSlice(), -1.0 * field.numberDouble());
    }
    return sort.obj();
}

}  // namespace

bool Chunk::checkAutoSplit(int bytesWritten) const {
    // The requests below are the router's own: they must not become the
    // client's last error.
    const LastError::Disabled lastErrorDisabled(lastError.get());

    const int dataWritten = _dataWritten.fetch_add(bytesWritten, std::memory_order_relaxed) + bytesWritten;
    try {
        int splitThreshold = _manager->currentSplitThreshold();
        const bool edgeChunk = startsAtMinBound() || endsAtMaxBound();
        if (edgeChunk)
            splitThreshold = static_cast<int>(splitThreshold * kEdgeChunkThresholdShare);
        if (dataWritten < splitThreshold / kSplitCheckDivisor)
            return false;

        const SplitTicket ticket(_manager->heuristics().tickets());
        if (!ticket.taken()) {
            LOG(1) << "won't auto split because not enough tickets: " << getns();
            return false;
        }

        ShardConnection::sync();

        if (!catalogFace().configServersConsistent()) {
            const int refusals = inconsistentConfigSplitRefusals.fetch_add(1, std::memory_order_relaxed) + 1;
            if (refusals % kInconsistentConfigWarnEvery == 0) {
                warning() << "will not perform auto-split because " << "config servers are inconsistent";
                inconsistentConfigSplitRefusals.fetch_add(1, std::memory_order_relaxed);
            }
            return false;
        }

        LOG(1) << "about to initiate autosplit: " << toString() << " dataWritten: " << dataWritten
               << " splitThreshold: " << splitThreshold;

        BSONObj splitReply;
        const BSONObj splitPoint = splitOnce(false, splitReply);
        if (splitPoint.isEmpty()) {
            setDataWritten(0);
            return false;
        }
        // A first or last chunk keeps its count, so that the next write into
        // it checks again: an ascending key lands all its writes there.
        if (!edgeChunk)
            setDataWritten(0);

        const bool shouldBalance = catalogFace().shouldBalance(getns());
        const std::optional<SuggestedMigration> migration = suggestedMigration(splitReply);
        const bool migrateSuggested = migration.has_value();
        {
            LogstreamBuilder line = log();
            line << "autosplitted " << getns() << " shard: " << toString() << " on: " << splitPoint.toString()
                 << " (splitThreshold " << splitThreshold << ")";
            if (migrateSuggested)
                line << " (migrate suggested" << (shouldBalance ? ")" : ", but no migrations allowed)");
        }
        if (!migrateSuggested || !shouldBalance)
            return true;

        const BSONObj& range = migration->range;
        const BSONObj& rangeMin = migration->min;
        const BSONObj& rangeMax = migration->max;

        Shard::reloadShardInfo();
        const Shard target = Shard::pick(_shard);
        if (target == _shard) {
            LOG(1) << "recently split chunk: " << range.toString() << " already in the best shard: "
                   << _shard.toString();
            return true;
        }

        const ChunkManagerPtr manager = _manager->reload(false);
        uassert(10181, "not sharded:" + getns(), manager);
        const ChunkPtr toMove = manager->findIntersectingChunk(rangeMin);
        if (!toMove->getMin().equal(rangeMin) || !toMove->getMax().equal(rangeMax)) {
            LOG(1) << "recently split chunk: " << range.toString() << " modified before we could migrate "
                   << static_cast<const void*>(toMove.get());
            return true;
        }

        log() << "moving chunk (auto): " << static_cast<const void*>(toMove.get()) << " to: " << target.toString();
        BSONObj moveReply;
        if (!toMove->moveAndCommit(target, MaxChunkSize.load(std::memory_order_relaxed), false, false, 0,
                                   moveReply)) {
            massertFailed(10412, "moveAndCommit failed: " + moveReply.toString());
        }
        _manager->reload(true);
        return true;
    } catch (const DBException& e) {
        setDataWritten(randomWrittenStart());
        warning() << "could not autosplit collection " << getns() << causedBy(e);
        return false;
    }
}

BSONObj Chunk::splitOnce(bool force, BSONObj& res) const {
    BSONObj splitPoint;
    if (!force) {
        std::vector<BSONObj> candidates;
        requestSplitPoints(candidates, _manager->currentSplitThreshold(), kAutoSplitPoints,
                           maxObjectsPerChunk.load(std::memory_order_relaxed));
        if (candidates.size() < 2) {
            LOG(1) << "chunk not full enough to trigger auto-split "
                   << (candidates.empty() ? std::string("no split entry") : candidates.front().toString());
            return BSONObj();
        }
        splitPoint = candidates.front();
    } else {
        requestMedianKey(splitPoint);
    }

    // The first and last chunks are where an ascending or descending key
    // writes: they split at the edge of the keys present, so that the new
    // edge chunk starts empty and the rest need not move again.
    if (!shardKey().isSpecial()) {
        if (startsAtMinBound())
            splitPoint = fetchEdgeKey(1);
        else if (endsAtMaxBound())
            splitPoint = fetchEdgeKey(-1);
    }

    if (splitPoint.isEmpty() || splitPoint.woCompare(_min) == 0 || splitPoint.woCompare(_max) == 0) {
        log() << "want to split chunk, but can't find split point chunk " << toString() << " got: "
              << (splitPoint.isEmpty() ? std::string("<empty>") : splitPoint.toString());
        return BSONObj();
    }

    if (!splitAt({splitPoint}, res))
        return BSONObj();
    return splitPoint;
}

bool Chunk::splitAt(const std::vector<BSONObj>& splitPoints, BSONObj& res) const {
    uassert(10165, "can't split as shard doesn't have a manager", _manager != nullptr);
    uassert(13332, "need a split key to split chunk", !splitPoints.empty());
    uassert(13333, "can't split a chunk in that many parts", splitPoints.size() <= kMaxSplitPointsPerRequest);
    uassert(13003, "can't split a chunk with only one distinct value", _min.woCompare(_max) != 0);

    BSONObjBuilder cmdBuilder;
    cmdBuilder.append("splitChunk", getns());
    cmdBuilder.append("keyPattern", shardKey().key());
    cmdBuilder.append("min", _min);
    cmdBuilder.append("max", _max);
    cmdBuilder.append("from", _shard.getName());
    cmdBuilder.appendArrayOfObjects("splitKeys", splitPoints);
    cmdBuilder.append("shardId", id());
    cmdBuilder.append("configdb", catalogFace().modelServer());
    const BSONObj cmd = cmdBuilder.obj();

    ScopedDbConnection conn(_shard.getConnString());
    if (!conn->runCommand("admin", cmd, res)) {
        warning() << "splitChunk failed - cmd: " << cmd.toString() << " result: " << res.toString();
        conn.done();
        _manager->noteStaleMinor();
        return false;
    }
    conn.done();
    _manager->reload(true);
    return true;
}

void Chunk::requestMedianKey(BSONObj& medianKey) const {
    BSONObjBuilder cmd;
    appendSplitVectorRange(cmd, getns(), shardKey().key(), _min, _max);
    cmd.appendBool("force", true);

    ScopedDbConnection conn(_shard.getConnString());
    BSONObj result;
    if (!conn->runCommand("admin", cmd.obj(), result)) {
        conn.done();
        uassertFailed(13503, "splitVector command (median key) failed: " + result.toString());
    }
    if (std::optional<BSONObj> first = firstSplitKey(result))
        medianKey = std::move(*first);
    conn.done();
}

BSONObj Chunk::fetchEdgeKey(int direction) const {
    const BSONObj sort = direction == 1 ? shardKey().key() : reversedKeySort(shardKey().key());

    ScopedDbConnection conn(_shard.getConnString());
    const BSONObj edgeDoc = conn->findOne(getns(), Query().sort(sort));
    conn.done();
    if (edgeDoc.isEmpty())
        return BSONObj();

    // The search covers every document of the collection on the shard: for
    // an empty edge chunk it finds a key of another chunk, and a split there
    // could only be refused.
    const BSONObj key = shardKey().extractKey(edgeDoc);
    if (!containsPoint(key)) {
        LOG(1) << "edge key " << key.toString() << " on shard " << _shard.toString() << " lies outside chunk "
               << toString();
        return BSONObj();
    }
    return key;
}

}  // namespace telvo
