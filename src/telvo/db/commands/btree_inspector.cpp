#include "telvo/db/commands/btree_inspector.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

void AreaStats::addStats(unsigned keys, unsigned usedKeys, int topSize, int emptySize, int bucketBodyBytes,
                         int keySlotBytes) {
    const double body = bucketBodyBytes;
    ++numBuckets;
    bsonRatio.add(topSize / body);
    fillRatio.add(1 - emptySize / body);
    keyNodeRatio.add(static_cast<int>(keys * static_cast<unsigned>(keySlotBytes)) / body);
    keyCount.add(keys);
    usedKeyCount.add(usedKeys);
}

void AreaStats::appendTo(BSONObjBuilder& b) const {
    if (nodeInfo) {
        BSONObjBuilder info(b.subobjStart("nodeInfo"));
        info.append("childNum", nodeInfo->childNum);
        info.append("keyCount", nodeInfo->keyCount);
        info.append("usedKeyCount", nodeInfo->usedKeyCount);
        info.append("diskLoc", nodeInfo->diskLoc);
        info.append("depth", nodeInfo->depth);
        info.append("fillRatio", nodeInfo->fillRatio);
        if (nodeInfo->firstKey)
            info.append("firstKey", *nodeInfo->firstKey);
        if (nodeInfo->lastKey)
            info.append("lastKey", *nodeInfo->lastKey);
        info.done();
    }
    b.append("numBuckets", numBuckets);
    b.append("keyCount", keyCount.toBSON());
    b.append("usedKeyCount", usedKeyCount.toBSON());
    b.append("bsonRatio", bsonRatio.toBSON());
    b.append("keyNodeRatio", keyNodeRatio.toBSON());
    b.append("fillRatio", fillRatio.toBSON());
}

AreaStats& IndexStats::nodeAt(unsigned nodeDepth, unsigned childNum) {
    verify(branch.size() > nodeDepth);
    verify(branch[nodeDepth].size() > childNum);
    return branch[nodeDepth][childNum];
}

void indexStatsToBSON(const IndexStats& stats, BSONObjBuilder& b) {
    b.append("bucketBodyBytes", stats.bucketBodyBytes);
    b.append("depth", static_cast<int>(stats.depth));
    {
        BSONObjBuilder overall(b.subobjStart("overall"));
        stats.overall.appendTo(overall);
        overall.done();
    }
    {
        BSONArrayBuilder perLevel(b.subarrayStart("perLevel"));
        for (const AreaStats& level : stats.perLevel) {
            BSONObjBuilder levelBuilder(perLevel.subobjStart());
            level.appendTo(levelBuilder);
            levelBuilder.done();
        }
        perLevel.done();
    }
    if (stats.branch.size() > 1) {
        BSONArrayBuilder expanded(b.subarrayStart("expandedNodes"));
        for (const std::vector<AreaStats>& level : stats.branch) {
            BSONArrayBuilder levelBuilder(expanded.subarrayStart());
            for (const AreaStats& node : level) {
                BSONObjBuilder nodeBuilder(levelBuilder.subobjStart());
                node.appendTo(nodeBuilder);
                nodeBuilder.done();
            }
            levelBuilder.done();
        }
        expanded.done();
    }
}

namespace {

[[noreturn]] void failDamagedBucket(const DiskLoc& loc, const std::string& problem) {
    uassertFailed(static_cast<int>(ErrorCode::InvalidLength),
                  "damaged index bucket at " + currentExtentManager().locationInFile(loc) + ": " + problem);
}

// The key at bytes, which may use no more than available bytes of the bucket.
BSONObj inspectedBucketKey(const BtreeData_V0*, const char* bytes, int available, const DiskLoc& bucketLoc) {
    const auto size = available >= kEmptyBSONObjSize ? loadUnaligned<std::int32_t>(bytes) : -1;
    if (size < kEmptyBSONObjSize || size > available ||
        !validateBSON(bytes, static_cast<std::uint64_t>(size)).isOK())
        failDamagedBucket(bucketLoc, "a key does not fit the bucket or is not a document");
    return BSONObj(bytes);
}

BSONObj inspectedBucketKey(const BtreeData_V1*, const char* bytes, int available, const DiskLoc& bucketLoc) {
    if (KeyV1::checkedDataSize(bytes, available) < 0)
        failDamagedBucket(bucketLoc, "a key does not fit the bucket or is not a key");
    return KeyV1(bytes).toBson();
}

std::uint64_t bucketVisitKey(const DiskLoc& loc) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(loc.a())) << 32) |
           static_cast<std::uint32_t>(loc.getOfs());
}

template <class V>
class BtreeInspectorImpl final : public BtreeInspector {
public:
    using Bucket = BtreeBucket<V>;
    static constexpr int kBodyBytes = Bucket::bodySize();
    static constexpr int kSlotBytes = Bucket::slotSize();

    explicit BtreeInspectorImpl(std::vector<int> expandNodes) : _expandNodes(std::move(expandNodes)) {}

    bool inspect(const IndexDetails& index) override {
        _stats.bucketBodyBytes = kBodyBytes;
        inspectBucket(index.head, DiskLoc(), 0, 0, true, std::vector<int>());
        return true;
    }
    const IndexStats& stats() const override {
        return _stats;
    }

private:
    // The bucket at loc, linked from parent (null for the head), once its
    // place in the files and its counters are checked; each bucket may be
    // reached once.
    const Bucket& checkedBucket(const DiskLoc& loc, const DiskLoc& parent) {
        const StatusWith<const char*> data = currentExtentManager().checkedRecordData(loc, V::BucketSize);
        if (!data.isOK()) {
            if (parent.isNull())
                uassertFailed(static_cast<int>(ErrorCode::InvalidLength),
                              "damaged index: its head " + data.getStatus().reason());
            failDamagedBucket(parent, "a child link: " + data.getStatus().reason());
        }
        if (!_visited.insert(bucketVisitKey(loc)).second)
            failDamagedBucket(loc, "the bucket is reached twice: the child links form a cycle");
        const Bucket& bucket = *reinterpret_cast<const Bucket*>(data.getValue());
        const long long n = bucket.n, emptySize = bucket.emptySize, topSize = bucket.topSize;
        if (n < 0 || n > kBodyBytes / kSlotBytes)
            failDamagedBucket(loc, "a key count of " + std::to_string(n));
        if (emptySize < 0 || emptySize > kBodyBytes || topSize < 0 || topSize > kBodyBytes)
            failDamagedBucket(loc, "sizes " + std::to_string(emptySize) + " and " + std::to_string(topSize) +
                                       " outside the bucket");
        return bucket;
    }

    BSONObj keyOf(const Bucket& bucket, int slot, const DiskLoc& loc) {
        const int ofs = bucket.k(slot).keyOffset;
        if (ofs < 0 || ofs >= kBodyBytes)
            failDamagedBucket(loc, "a key offset of " + std::to_string(ofs));
        return inspectedBucketKey(static_cast<const V*>(nullptr), bucket.data + ofs, kBodyBytes - ofs, loc);
    }

    void inspectBucket(const DiskLoc& loc, const DiskLoc& parent, unsigned depth, int childNum,
                       bool parentExpanded, std::vector<int> path) {
        if (loc.isNull())
            return;
        if (depth > kMaxInspectedDepth)
            failDamagedBucket(loc, "the tree is deeper than " + std::to_string(kMaxInspectedDepth) + " levels");
        killCurrentOp.checkForInterrupt();
        const Bucket& bucket = checkedBucket(loc, parent);
        const int n = bucket.n;
        if (depth > _stats.depth)
            _stats.depth = depth;

        bool expanded = false;
        if (parentExpanded) {
            path.push_back(childNum);
            if (depth < _expandNodes.size() && _expandNodes[depth] == childNum) {
                verify(_stats.branch.size() == depth + 1);
                _stats.pushBranchLevel(static_cast<unsigned>(n) + 1);
                expanded = true;
            }
        }

        int usedKeys = 0;
        int firstKeySlot = -1;
        int lastKeySlot = -1;
        for (int i = 0; i < n; ++i) {
            if (!Bucket::isUsed(bucket.k(i)))
                continue;
            ++usedKeys;
            if (i == 0)
                firstKeySlot = 0;
            lastKeySlot = i;
            inspectBucket(bucket.k(i).prevChildBucket, loc, depth + 1, i, expanded, path);
        }
        inspectBucket(bucket.nextChild, loc, depth + 1, n, expanded, path);
        killCurrentOp.checkForInterrupt();

        if (parentExpanded && !path.empty())
            path.pop_back();
        const unsigned keys = static_cast<unsigned>(n);
        const unsigned used = static_cast<unsigned>(usedKeys);
        for (std::size_t d = 0; d < path.size(); ++d)
            _stats.nodeAt(static_cast<unsigned>(d), static_cast<unsigned>(path[d]))
                .addStats(keys, used, bucket.topSize, bucket.emptySize, kBodyBytes, kSlotBytes);
        _stats.overall.addStats(keys, used, bucket.topSize, bucket.emptySize, kBodyBytes, kSlotBytes);

        if (parentExpanded) {
            NodeInfo info;
            if (firstKeySlot >= 0)
                info.firstKey = keyOf(bucket, firstKeySlot, loc);
            if (lastKeySlot >= 0)
                info.lastKey = keyOf(bucket, lastKeySlot, loc);
            info.diskLoc = loc.toBSONObj();
            info.childNum = childNum;
            info.keyCount = n;
            info.usedKeyCount = usedKeys;
            info.depth = static_cast<int>(depth);
            info.fillRatio = 1 - static_cast<int>(bucket.emptySize) / static_cast<double>(kBodyBytes);
            _stats.nodeAt(depth, static_cast<unsigned>(childNum)).nodeInfo = std::move(info);
        }

        while (_stats.perLevel.size() < depth + 1)
            _stats.perLevel.emplace_back();
        verify(_stats.perLevel.size() > depth);
        _stats.perLevel[depth].addStats(keys, used, bucket.topSize, bucket.emptySize, kBodyBytes, kSlotBytes);
    }

    const std::vector<int> _expandNodes;
    IndexStats _stats;
    std::unordered_set<std::uint64_t> _visited;
};

}  // namespace

std::unique_ptr<BtreeInspector> makeBtreeInspector(int version, std::vector<int> expandNodes) {
    if (version == 0)
        return std::make_unique<BtreeInspectorImpl<BtreeData_V0>>(std::move(expandNodes));
    if (version == 1)
        return std::make_unique<BtreeInspectorImpl<BtreeData_V1>>(std::move(expandNodes));
    return nullptr;
}

}  // namespace telvo
