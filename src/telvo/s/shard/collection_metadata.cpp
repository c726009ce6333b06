/*
 * Keeps what a shard knows of one sharded collection and answers ownership questions from it.
 * Three ordered maps from lower to upper bound carry the state: chunks, pending ranges, and runs
 * derived from the chunks. Queries find the entry at or below a key and test its upper bound. A
 * change checks its arguments against this instance, copies it through cloneBase, then edits the
 * copy and brings its runs and versions into line, so the instance it started from stays as it
 * was.
 */
#include "telvo/s/shard/collection_metadata.h"

#include <iterator>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"

namespace telvo {

namespace {

// Field names take part as well as values. A document with an extra trailing field sorts above its
// prefix, so {a: MaxKey, x: 1} lies above {a: MaxKey}, where findNextOrphanRange stops.
int compareKeyDocuments(const BSONObj& left, const BSONObj& right) {
    return left.woCompare(right, BSONObj(), true);
}

// The entry whose range may hold key: the last one starting at or below it,
// else the first one. The map must not be empty.
RangeMap::const_iterator candidateFor(const RangeMap& ranges, const BSONObj& key) {
    // With [0, 20) and [30, 40), key 25 finds 30 and steps back to [0, 20); key -5 finds the first
    // entry and stays there. The caller's range test then says no to both.
    RangeMap::const_iterator candidate = ranges.upper_bound(key);
    if (candidate != ranges.begin())
        --candidate;
    return candidate;
}

// One candidate is enough because entries do not overlap: an entry starting lower has ended by the
// time the candidate begins. The empty check keeps the end iterator from being dereferenced.
bool rangeMapHoldsKey(const RangeMap& ranges, const BSONObj& key) {
    if (ranges.empty())
        return false;
    const RangeMap::const_iterator candidate = candidateFor(ranges, key);
    return keyInRange(candidate->first, candidate->second, key);
}

// The first entry starting above key and the one before it (end when there
// is none).
struct Neighbours {
    RangeMap::const_iterator up;
    RangeMap::const_iterator low;
};

Neighbours neighboursOf(const RangeMap& ranges, const BSONObj& key) {
    Neighbours around{ranges.upper_bound(key), ranges.end()};
    if (around.up != ranges.begin())
        around.low = std::prev(around.up);
    return around;
}

const ChunkVersion& largerVersion(const ChunkVersion& first, const ChunkVersion& second) {
    return first > second ? first : second;
}

std::unique_ptr<CollectionMetadata> refuse(const std::string& message, std::string* errMsg) {
    warning() << message;
    if (errMsg)
        *errMsg = message;
    return nullptr;
}

// " and it overlaps <ranges>" when [lower, upper) overlaps entries of ranges.
std::string overlapSuffix(const RangeMap& ranges, const BSONObj& lower, const BSONObj& upper) {
    if (!rangeMapHasOverlap(ranges, lower, upper))
        return std::string();
    RangeList overlap;
    collectRangeMapOverlap(ranges, lower, upper, &overlap);
    return " and it overlaps " + formatRangeList(overlap);
}

std::string overlapText(const RangeMap& ranges, const BSONObj& lower, const BSONObj& upper) {
    RangeList overlap;
    collectRangeMapOverlap(ranges, lower, upper, &overlap);
    return formatRangeList(overlap);
}

void appendRanges(BSONObjBuilder& builder, StringData name, const RangeMap& ranges) {
    BSONArrayBuilder array(builder.subarrayStart(name));
    for (const auto& range : ranges) {
        BSONArrayBuilder bounds(array.subarrayStart());
        bounds.append(range.first);
        bounds.append(range.second);
        bounds.done();
    }
    array.done();
}

}  // namespace

CollectionMetadata::CollectionMetadata() = default;
CollectionMetadata::~CollectionMetadata() = default;

// The parsed fields are held by unique_ptr and cannot be copied, so they are parsed again from the
// key pattern, which has to be set first. With copyRanges false the runs stay empty and the caller
// must call rebuildRanges after its last edit of the chunks; true suits only a change that leaves
// the set of owned keys alone.
std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneBase(bool copyRanges) const {
    auto metadata = std::make_unique<CollectionMetadata>();
    metadata->_keyPattern = _keyPattern;
    metadata->parseKeyPatternFields();
    metadata->_pendingMap = _pendingMap;
    metadata->_chunksMap = _chunksMap;
    if (copyRanges)
        metadata->_rangesMap = _rangesMap;
    metadata->_shardVersion = _shardVersion;
    metadata->_collVersion = _collVersion;
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneRemovingChunk(const ChunkType& chunk,
                                                                           const ChunkVersion& newShardVersion,
                                                                           std::string* errMsg) const {
    const BSONObj& min = chunk.getMin();
    const BSONObj& max = chunk.getMax();
    if (!rangeMapHasExactRange(_chunksMap, min, max)) {
        return refuse("cannot remove chunk " + formatRange(min, max) + ", this shard does not contain the chunk" +
                          overlapSuffix(_chunksMap, min, max),
                      errMsg);
    }
    // The exact match above means that a single chunk is the one being removed. A shard without
    // chunks has version zero, so a set version is refused here, whereas with chunks left the
    // version has to rise.
    if (_chunksMap.size() == 1) {
        if (newShardVersion.isSet()) {
            return refuse("cannot set shard version to non-zero value " + newShardVersion.toString() +
                              " when removing last chunk " + formatRange(min, max),
                          errMsg);
        }
    } else if (!(newShardVersion > _shardVersion)) {
        return refuse("cannot remove chunk " + formatRange(min, max) + " because the new shard version " +
                          newShardVersion.toString() + " is not greater than the current shard version " +
                          _shardVersion.toString(),
                      errMsg);
    }

    auto metadata = cloneBase(false);
    metadata->_chunksMap.erase(min);
    metadata->_shardVersion = newShardVersion;
    // The collection version must not drop along with the shard version: with the shard at 5|0 and
    // the collection at 7|0, removing the last chunk gives 0|0 and 7|0.
    metadata->_collVersion = largerVersion(_collVersion, newShardVersion);
    metadata->rebuildRanges();
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneAddingChunk(const ChunkType& chunk,
                                                                         const ChunkVersion& newShardVersion,
                                                                         std::string* errMsg) const {
    const BSONObj& min = chunk.getMin();
    const BSONObj& max = chunk.getMax();
    // Zero stands for a shard without chunks, so it cannot go with an added one. Other versions
    // are not compared with the current one; a lower one lowers the shard version but not the
    // collection version.
    if (!newShardVersion.isSet())
        return refuse("cannot add chunk " + formatRange(min, max) + " with zero shard version", errMsg);
    if (rangeMapHasOverlap(_chunksMap, min, max)) {
        return refuse("cannot add chunk " + formatRange(min, max) + " because the chunk overlaps " +
                          overlapText(_chunksMap, min, max),
                      errMsg);
    }

    auto metadata = cloneBase(false);
    // Owned copies, because the instance may outlive the buffers that the chunk's documents point
    // into.
    metadata->_chunksMap.emplace(min.getOwned(), max.getOwned());
    metadata->_shardVersion = newShardVersion;
    metadata->_collVersion = largerVersion(_collVersion, newShardVersion);
    metadata->rebuildRanges();
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneAddingPending(const ChunkType& pending,
                                                                           std::string* errMsg) const {
    const BSONObj& min = pending.getMin();
    const BSONObj& max = pending.getMax();
    if (rangeMapHasOverlap(_chunksMap, min, max)) {
        return refuse("cannot add pending chunk " + formatRange(min, max) + " because the chunk overlaps " +
                          overlapText(_chunksMap, min, max),
                      errMsg);
    }

    auto metadata = cloneBase(true);
    if (rangeMapHasOverlap(_pendingMap, min, max)) {
        RangeList overlap;
        // Collected from this instance's map and erased from the copy's, so the loop does not
        // erase what it walks over. A range overlapped in part is dropped whole: adding [25, 45)
        // removes all of [20, 30), and key 22 is no longer pending.
        collectRangeMapOverlap(_pendingMap, min, max, &overlap);
        warning() << "new pending chunk " << formatRange(min, max) << " overlaps existing pending chunks "
                  << formatRangeList(overlap) << ", a migration may not have completed";
        for (const auto& range : overlap)
            metadata->_pendingMap.erase(range.first);
    }
    // The erasures have to come first: emplace leaves an existing entry alone, so with [20, 30)
    // still present, adding [20, 40) would change nothing.
    metadata->_pendingMap.emplace(min.getOwned(), max.getOwned());
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneRemovingPending(const ChunkType& pending,
                                                                             std::string* errMsg) const {
    const BSONObj& min = pending.getMin();
    const BSONObj& max = pending.getMax();
    if (!rangeMapHasExactRange(_pendingMap, min, max)) {
        return refuse("cannot remove pending chunk " + formatRange(min, max) +
                          ", this shard does not contain the chunk" + overlapSuffix(_pendingMap, min, max),
                      errMsg);
    }

    auto metadata = cloneBase(true);
    metadata->_pendingMap.erase(min);
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneSplittingChunk(const ChunkType& chunk,
                                                                            const std::vector<BSONObj>& splitKeys,
                                                                            const ChunkVersion& newShardVersion,
                                                                            std::string* errMsg) const {
    const BSONObj& min = chunk.getMin();
    const BSONObj& max = chunk.getMax();
    if (!(newShardVersion > _shardVersion)) {
        return refuse("cannot split chunk " + formatRange(min, max) + ", new shard version " +
                          newShardVersion.toString() + " is not greater than current version " +
                          _shardVersion.toString(),
                      errMsg);
    }
    if (!rangeMapHasExactRange(_chunksMap, min, max)) {
        return refuse("cannot split chunk " + formatRange(min, max) + ", this shard does not contain the chunk" +
                          overlapSuffix(_chunksMap, min, max),
                      errMsg);
    }
    // Each key must cut the piece left of the previous cut: strictly above
    // the previous key (the chunk's min for the first) and below the max. A
    // key at the min or out of order would make an empty piece and lose the
    // rest of the chunk.
    const BSONObj* boundary = &min;
    for (const BSONObj& splitKey : splitKeys) {
        // The range test lets the min itself through, which the comparison with boundary rules
        // out. All keys are checked before the copy is made, so a bad key late in the list costs
        // no half-done split.
        if (!keyInRange(min, max, splitKey) || compareKeyDocuments(splitKey, *boundary) <= 0)
            return refuse("cannot split chunk " + formatRange(min, max) + " at key " + splitKey.toString(), errMsg);
        boundary = &splitKey;
    }

    auto metadata = cloneBase(false);
    metadata->_shardVersion = newShardVersion;
    BSONObj startOfPiece = min;
    for (const BSONObj& splitKey : splitKeys) {
        const BSONObj ownedKey = splitKey.getOwned();
        // Splitting [0, 30) at 10 and 20: the first pass shortens the entry at 0 to [0, 10) and
        // adds [10, 30); the second shortens that one to [10, 20) and adds [20, 30). The subscript
        // overwrites an upper bound where emplace would keep the old one.
        metadata->_chunksMap[startOfPiece] = ownedKey;
        metadata->_chunksMap.emplace(ownedKey, max.getOwned());
        // One step per key: two keys take 5|0 to 5|2, and an empty list leaves 5|0.
        metadata->_shardVersion.bumpMinor();
        startOfPiece = ownedKey;
    }
    // Compared after the bumps; newShardVersion itself could leave the collection version below
    // the shard version.
    metadata->_collVersion = largerVersion(_collVersion, metadata->_shardVersion);
    metadata->rebuildRanges();
    return metadata;
}

std::unique_ptr<CollectionMetadata> CollectionMetadata::cloneMergingRange(const BSONObj& minKey,
                                                                          const BSONObj& maxKey,
                                                                          const ChunkVersion& newShardVersion,
                                                                          std::string* errMsg) const {
    const std::string range = formatRange(minKey, maxKey);
    if (!(newShardVersion > _shardVersion)) {
        return refuse("cannot merge range " + range + ", new shard version " + newShardVersion.toString() +
                          " is not greater than current version " + _shardVersion.toString(),
                      errMsg);
    }
    RangeList overlap;
    collectRangeMapOverlap(_chunksMap, minKey, maxKey, &overlap);
    if (overlap.empty())
        return refuse("cannot merge range " + range + ", no chunks found in this range", errMsg);
    if (overlap.size() == 1)
        return refuse("cannot merge range " + range + ", only one chunk found in this range", errMsg);
    // Both ends have to fall on chunk bounds: merging [5, 20) out of [0, 10) and [10, 20) would
    // lose [0, 5).
    if (compareKeyDocuments(overlap.front().first, minKey) != 0 ||
        compareKeyDocuments(overlap.back().second, maxKey) != 0) {
        return refuse("cannot merge range " + range + ", overlapping chunks " + formatRangeList(overlap) +
                          " do not have the same min and max key",
                      errMsg);
    }
    // Each chunk must begin where the one before it ended. With [10, 20) and [30, 40) the second
    // begins at 30, not 20, and merging them would claim [20, 30), which this shard does not own.
    const BSONObj* previousUpper = &minKey;
    for (const auto& chunk : overlap) {
        if (compareKeyDocuments(chunk.first, *previousUpper) != 0) {
            return refuse("cannot merge range " + range + ", overlapping chunks " + formatRangeList(overlap) +
                              " are not all adjacent",
                          errMsg);
        }
        previousUpper = &chunk.second;
    }

    // Joining adjacent chunks covers the same keys, so the runs are copied and need no rebuild.
    auto metadata = cloneBase(true);
    for (const auto& chunk : overlap)
        metadata->_chunksMap.erase(chunk.first);
    metadata->_chunksMap.emplace(minKey.getOwned(), maxKey.getOwned());
    metadata->_shardVersion = newShardVersion;
    metadata->_collVersion = largerVersion(_collVersion, newShardVersion);
    return metadata;
}

bool CollectionMetadata::keyBelongsToMe(const BSONObj& key) const {
    if (_keyPattern.isEmpty())
        return true;
    return rangeMapHoldsKey(_rangesMap, key);
}

bool CollectionMetadata::keyIsPending(const BSONObj& key) const {
    if (_keyPattern.isEmpty())
        return false;
    return rangeMapHoldsKey(_pendingMap, key);
}

bool CollectionMetadata::isValidKey(const BSONObj& key) const {
    BSONObjIterator fields(_keyPattern);
    while (fields.hasMore()) {
        if (!key.hasFieldNamed(fields.next().fieldNameSlice()))
            return false;
    }
    // The loop finds missing names; the count catches surplus ones, as in {a: 1, b: 1} against the
    // pattern {a: 1}.
    return key.nFields() == _keyPattern.nFields();
}

bool CollectionMetadata::getNextChunk(const BSONObj& lookupKey, ChunkType* chunk) const {
    const Neighbours around = neighboursOf(_chunksMap, lookupKey);
    RangeMap::const_iterator found = around.up;
    // low starts at or below the key, so it holds the key exactly when its upper bound is above
    // it. With [0, 10) and [20, 30), key 5 gives [0, 10), key 10 gives [20, 30), and key 30 gives
    // false with chunk left as it was.
    if (around.low != _chunksMap.end() && compareKeyDocuments(around.low->second, lookupKey) > 0)
        found = around.low;
    else if (around.up == _chunksMap.end())
        return false;
    chunk->setMin(found->first.getOwned());
    chunk->setMax(found->second.getOwned());
    return true;
}

bool CollectionMetadata::findNextOrphanRange(const BSONObj& lookupKey, NamespaceKeyRange* range) const {
    if (_keyPattern.isEmpty())
        return false;
    BSONObj cursor = lookupKey;
    const BSONObj top = getMaxKeyDocument();
    // The cursor leaves a chunk or pending range by its upper bound, so it rises with each further
    // pass and the loop ends. With chunks [0, 10) and [20, 30) and [10, 20) pending, a lookup at 5
    // moves to 10, 20 and 30 and finds [30, MaxKey).
    while (compareKeyDocuments(cursor, top) < 0) {
        const Neighbours chunks = neighboursOf(_chunksMap, cursor);
        if (chunks.low != _chunksMap.end() && compareKeyDocuments(chunks.low->second, cursor) > 0) {
            cursor = chunks.low->second;
            continue;
        }
        const Neighbours pending = neighboursOf(_pendingMap, cursor);
        if (pending.low != _pendingMap.end() && compareKeyDocuments(pending.low->second, cursor) > 0) {
            cursor = pending.low->second;
            continue;
        }

        // The cursor now lies in no range. The gap starts as the whole key space and is narrowed
        // to the highest end below the cursor and the lowest start above it. For chunk [20, 30),
        // pending [40, 50) and a lookup at 35 that leaves [30, 40).
        range->minKey = getMinKeyDocument();
        range->maxKey = top;
        if (chunks.low != _chunksMap.end() && compareKeyDocuments(chunks.low->second, range->minKey) > 0)
            range->minKey = chunks.low->second;
        if (chunks.up != _chunksMap.end() && compareKeyDocuments(chunks.up->first, range->maxKey) < 0)
            range->maxKey = chunks.up->first;
        if (pending.low != _pendingMap.end() && compareKeyDocuments(pending.low->second, range->minKey) > 0)
            range->minKey = pending.low->second;
        if (pending.up != _pendingMap.end() && compareKeyDocuments(pending.up->first, range->maxKey) < 0)
            range->maxKey = pending.up->first;
        return true;
    }
    return false;
}

namespace {

// Reads the names alone, so the values in the key pattern have no effect, and a dotted name stays
// one top-level field: {a: 1, 'b.c': 1} gives {a: MinKey, 'b.c': MinKey}.
BSONObj keyDocumentOf(const BSONObj& keyPattern, bool maxKey) {
    BSONObjBuilder builder;
    BSONObjIterator fields(keyPattern);
    while (fields.hasMore()) {
        const StringData name = fields.next().fieldNameSlice();
        if (maxKey)
            builder.appendMaxKey(name);
        else
            builder.appendMinKey(name);
    }
    return builder.obj();
}

}  // namespace

BSONObj CollectionMetadata::getMinKeyDocument() const {
    return keyDocumentOf(_keyPattern, false);
}

BSONObj CollectionMetadata::getMaxKeyDocument() const {
    return keyDocumentOf(_keyPattern, true);
}

void CollectionMetadata::toBSON(BSONObjBuilder& builder) const {
    _collVersion.appendTo(builder, "collVersion");
    _shardVersion.appendTo(builder, "shardVersion");
    builder.append("keyPattern", _keyPattern);
    appendRanges(builder, "chunks", _chunksMap);
    appendRanges(builder, "pending", _pendingMap);
}

BSONObj CollectionMetadata::toBSON() const {
    BSONObjBuilder builder(512);
    toBSON(builder);
    return builder.obj();
}

std::string CollectionMetadata::toString() const {
    std::string text = " CollectionManager version: " + _shardVersion.toString() + " key: " + _keyPattern.toString();
    bool first = true;
    // Runs, not chunks: [0, 10) and [10, 20) appear as { a: 0 } -> { a: 20 }. The first one
    // follows the key pattern without a separator.
    for (const auto& run : _rangesMap) {
        if (!first)
            text += ", ";
        first = false;
        text += run.first.toString() + " -> " + run.second.toString();
    }
    return text;
}

// Appends to what is there, so a second call on one instance would list the fields twice.
void CollectionMetadata::parseKeyPatternFields() {
    BSONObjIterator fields(_keyPattern);
    while (fields.hasMore()) {
        auto field = std::make_unique<FieldRef>();
        field->parse(fields.next().fieldNameSlice());
        _keyFields.push_back(std::move(field));
    }
}

void CollectionMetadata::rebuildRanges() {
    if (_chunksMap.empty())
        return;
    RangeMap::const_iterator chunk = _chunksMap.begin();
    BSONObj runLower = chunk->first;
    BSONObj runUpper = chunk->second;
    for (++chunk; chunk != _chunksMap.end(); ++chunk) {
        // A run grows while the next chunk begins at its upper end: [0, 10), [10, 20), [30, 40)
        // gives [0, 20) and [30, 40). This relies on the map being ordered by lower bound.
        if (runUpper.equal(chunk->first)) {
            runUpper = chunk->second;
            continue;
        }
        _rangesMap.emplace(runLower, runUpper);
        runLower = chunk->first;
        runUpper = chunk->second;
    }
    // The loop stores a run only on meeting the chunk that breaks it, so the last run is still
    // open here.
    _rangesMap.emplace(runLower, runUpper);
}

}  // namespace telvo
