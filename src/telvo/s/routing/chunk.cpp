/*
 * Builds chunks from config documents or from given bounds, writes them back as such documents,
 * and asks the owning shard where a chunk could be split. A chunk keeps its own bounds, shard and
 * version but takes its namespace and shard key from its ChunkManager through a plain pointer, so
 * the manager must still exist when those are used. The process-wide size limit, refreshed from
 * the "chunksize" setting, also scales the written-bytes count a new chunk starts with. ChunkRange
 * merges a run of neighbouring chunks into one span.
 */
#include "telvo/s/routing/chunk.h"

#include <iterator>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk_request_replies.h"
#include "telvo/s/routing/range_arithmetic.h"

namespace telvo {

namespace {

// A field's value as a string, the empty string when it is missing or of
// another type.
std::string stringFieldOrEmpty(const BSONObj& doc, StringData name) {
    const BSONElement e = doc.getField(name);
    return e.type() == String ? e.str() : std::string();
}

// A field's embedded document or array, owned; empty for any other type.
BSONObj ownedObjectField(const BSONObj& doc, StringData name) {
    return doc.getObjectField(name).getOwned();
}

// A "chunksize" setting's value in megabytes: a double truncated, a 64-bit
// integer cut to its low 32 bits, 0 for any other type.
int chunkSizeSettingMB(const BSONElement& value) {
    switch (value.type()) {
        case NumberDouble:
            return static_cast<int>(value.numberDouble());
        case NumberInt:
            return value.numberInt();
        case NumberLong:
            return static_cast<int>(static_cast<std::uint32_t>(value.numberLong()));
        default:
            return 0;
    }
}

// At this limit the byte count is 1024 * 1048576 = 1073741824, which still fits an int; 2048 MB
// would not.
constexpr int kMaxChunkSizeLimitMB = 1024;
constexpr int kBytesPerMB = 1024 * 1024;

bool isValidChunkSizeMB(int sizeMB) {
    return sizeMB > 0 && sizeMB <= kMaxChunkSizeLimitMB;
}

}  // namespace

std::atomic<int> Chunk::MaxChunkSize{Chunk::kDefaultMaxChunkSize};
std::atomic<int> Chunk::maxObjectsPerChunk{250000};
std::atomic<bool> Chunk::autoSplitEnabled{true};

bool Chunk::setMaxChunkSizeMB(int sizeMB) {
    if (!isValidChunkSizeMB(sizeMB))
        return false;
    MaxChunkSize.store(sizeMB * kBytesPerMB, std::memory_order_relaxed);
    return true;
}

void Chunk::refreshMaxChunkSize() {
    const BSONObj setting = catalogFace().getConfigSetting("chunksize");
    // Without a setting the present size stays; it does not go back to the default.
    if (setting.isEmpty())
        return;
    const int sizeMB = chunkSizeSettingMB(setting.getField("value"));
    // Zero stands for a missing value, a value of another type, and a fraction such as 0.5, which
    // truncates to 0.
    if (sizeMB == 0) {
        log() << "warning: invalid chunksize (" << 0 << ") ignored";
        return;
    }
    LOG(1) << "Refreshing MaxChunkSize: " << sizeMB << "MB";
    const int currentMB = MaxChunkSize.load(std::memory_order_relaxed) / kBytesPerMB;
    if (sizeMB != currentMB)
        log() << "MaxChunkSize changing from " << currentMB << "MB" << " to " << sizeMB << "MB";
    // Negative sizes and sizes above 1024 pass the zero check and are refused here, leaving
    // MaxChunkSize as it was.
    if (!setMaxChunkSizeMB(sizeMB))
        warning() << "invalid MaxChunkSize: " << sizeMB;
}

void Chunk::requestSplitPoints(std::vector<BSONObj>& splitPoints, int chunkSizeBytes, int maxPoints,
                               int maxObjects) const {
    BSONObjBuilder cmd;
    cmd.append("splitVector", getns());
    cmd.append("keyPattern", shardKey().key());
    cmd.append("min", _min);
    cmd.append("max", _max);
    cmd.append("maxChunkSizeBytes", chunkSizeBytes);
    cmd.append("maxSplitPoints", maxPoints);
    cmd.append("maxChunkObjects", maxObjects);

    ScopedDbConnection conn(_shard.getConnString());
    BSONObj result;
    if (!conn->runCommand("admin", cmd.obj(), result)) {
        // uassertFailed() does not return, so done() has to be called here as well as at the end.
        // No split point has been appended yet.
        conn.done();
        uassertFailed(13345, "splitVector command failed: " + result.toString());
    }
    appendSplitKeys(result, splitPoints);
    conn.done();
}

// The manager must not be null, since its namespace is compared below. The verify on lastmod comes
// before the numbered checks, so a document with no set version fails there whatever else it
// lacks.
Chunk::Chunk(const ChunkManager* manager, BSONObj from)
    : _manager(manager), _dataWritten(randomWrittenStart()) {
    const std::string ns = stringFieldOrEmpty(from, "ns");
    _shard.reset(stringFieldOrEmpty(from, "shard"));
    bool canParse = false;
    _lastmod = ChunkVersion::fromBSON(from.getField("lastmod"), StringData(), &canParse);
    verify(_lastmod.isSet());
    _min = ownedObjectField(from, "min");
    _max = ownedObjectField(from, "max");
    _jumbo.store(from.getField("jumbo").trueValue(), std::memory_order_relaxed);

    uassert(10170, "Chunk needs a ns", !ns.empty());
    uassert(13327, "Chunk ns must match server ns", ns == _manager->getns());
    uassert(10171, "Chunk needs a server", _shard.ok());
    uassert(10172, "Chunk needs a min", !_min.isEmpty());
    uassert(10173, "Chunk needs a max", !_max.isEmpty());
}

// Checks nothing, unlike the constructor above. If lastmod is unset, writeConfigDocument() needs a
// version from its caller. The bounds are held as owned objects, so they do not depend on the
// caller's buffers.
Chunk::Chunk(const ChunkManager* manager, const BSONObj& min, const BSONObj& max, const Shard& shard,
             const ChunkVersion& lastmod)
    : _manager(manager),
      _min(min.getOwned()),
      _max(max.getOwned()),
      _shard(shard),
      _lastmod(lastmod),
      _dataWritten(randomWrittenStart()) {}

int Chunk::randomWrittenStart() {
    // One generator for the process, seeded once: a generator seeded anew
    // on each call from the clock's whole seconds gave every chunk built in
    // the same second the same start, so they all reached their split
    // checks together.
    struct Generator {
        mutex lock{"Chunk::randomWrittenStart"};
        PseudoRandom random{static_cast<long long>(platform::readWallClock().seconds)};
    };
    static Generator* const generator = new Generator;  // lives for the whole process
    std::int32_t next;
    {
        // Drawing a number changes the generator's state, which all threads share.
        mutex::Guard lk(generator->lock);
        next = generator->random.nextInt32();
    }
    // With a 64 MB limit the divisor is 67108864 / 5 = 13421772, so a draw of 20000000 gives
    // 6578228. The 1 MB minimum in setMaxChunkSizeMB() keeps the divisor above zero.
    return next % (MaxChunkSize.load(std::memory_order_relaxed) / 5);
}

const std::string& Chunk::getns() const {
    verify(_manager);
    return _manager->getns();
}

const ShardKeyPattern& Chunk::shardKey() const {
    verify(_manager);
    return _manager->getShardKey();
}

bool Chunk::containsPoint(const BSONObj& key) const {
    return keyInRange(_min, _max, key);
}

bool Chunk::startsAtMinBound() const {
    return _min.woCompare(shardKey().minBound()) == 0;
}

bool Chunk::endsAtMaxBound() const {
    return _max.woCompare(shardKey().maxBound()) == 0;
}

// Bounds alone decide: shard, version and namespace are not compared, so a chunk equals its copy
// on another shard.
bool Chunk::operator==(const Chunk& other) const {
    return _min.woCompare(other._min) == 0 && _max.woCompare(other._max) == 0;
}

std::string Chunk::id() const {
    return idFor(getns(), _min);
}

// For ns "test.c" and min {x: 5, y: 7} the id is "test.c-x_", the value of x, "y_" and the value
// of y, with no separator added after a value. The result is written as "_id", so a new format
// would no longer match stored documents.
std::string Chunk::idFor(const std::string& ns, const BSONObj& min) {
    StringBuilder id;
    id << ns << "-";
    for (BSONObjIterator it(min); it.hasMore();) {
        const BSONElement e = it.next();
        id << e.fieldNameSlice() << "_";
        e.toString(id, false, true);
    }
    return id.str();
}

std::string Chunk::toString() const {
    return "ns: " + getns() + ", shard: " + _shard.toString() + ", lastmod: " + _lastmod.toString() +
           ", min: " + _min.toString() + ", max: " + _max.toString();
}

void Chunk::writeConfigDocument(BSONObjBuilder& to, const ChunkVersion& version) const {
    to.append("_id", id());
    // The caller's version wins over the chunk's own; a chunk with neither must not be written.
    if (version.isSet()) {
        version.appendTo(to, "lastmod");
    } else if (_lastmod.isSet()) {
        _lastmod.appendTo(to, "lastmod");
    } else {
        verify(0);
    }
    to.append("ns", getns());
    to.append("min", _min);
    to.append("max", _max);
    to.append("shard", _shard.getName());
}

void Chunk::appendBounds(StringData name, BSONObjBuilder& to) const {
    BSONObjBuilder bounds(to.subobjStart(name));
    bounds.append("min", _min);
    bounds.append("max", _max);
    bounds.done();
}

// Chunks with bounds 0 to 10, 10 to 20 and 20 to 30 become one range from 0 to 30. Manager and
// shard come from the first chunk alone, so the caller must pass neighbouring chunks of one shard.
// An empty run fails the verify, as it has no first or last chunk to read.
ChunkRange::ChunkRange(ChunkMap::const_iterator begin, ChunkMap::const_iterator end) {
    verify(begin != end);
    const Chunk& first = *begin->second;
    const Chunk& last = *std::prev(end)->second;
    _manager = first.getManager();
    _shard = first.getShard();
    _min = first.getMin();
    _max = last.getMax();
}

bool ChunkRange::containsPoint(const BSONObj& key) const {
    return keyInRange(_min, _max, key);
}

std::string ChunkRange::toString() const {
    return "ChunkRange(min=" + _min.toString() + ", max=" + _max.toString() + ", shard=" + _shard.toString() + ")";
}

namespace {

// The start-up self-test of chunk versions as chunks order them: the major
// counter is the high half of the combined number.
class ChunkObjUnitTest final : public StartupTest {
public:
    void run() override {
        // Listed in ascending order, so the loops check all six pairs. (1, 2) before (2, 1) is the
        // pair that shows the major counter outranking the minor.
        const ChunkVersion all[] = {ChunkVersion(1, 1, OID()), ChunkVersion(1, 2, OID()),
                                    ChunkVersion(2, 1, OID()), ChunkVersion(2, 2, OID())};
        const int count = static_cast<int>(sizeof(all) / sizeof(all[0]));
        for (int i = 0; i < count; ++i) {
            for (int j = i + 1; j < count; ++j)
                verify(all[i] < all[j]);
        }
        LOG(1) << "shardObjTest passed";
    }
};

ChunkObjUnitTest chunkObjUnitTest;

}  // namespace
}  // namespace telvo
