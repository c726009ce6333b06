// BtreeInspector: walks every bucket of one B-tree index from its head
// bucket and measures how the buckets are filled, over the whole index, per
// depth, and below each child of a chosen chain of expanded nodes (the
// index statistics command's "expandNodes"). It only reads.
//
// The buckets are outside bytes: every bucket location, slot count, size
// field and key the walk uses is checked against the data files and the
// bucket's bounds first. A damaged bucket, a bucket reached twice (child
// links that form a cycle or share a child) and a tree deeper than
// kMaxInspectedDepth end the walk with a UserException naming the data
// file; nothing outside the mappings is read.
//
// An inspector belongs to one request on one thread, which holds the
// database's read lock from the walk until the statistics are written out
// (version-0 keys of NodeInfo view the buckets' bytes).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/commands/sample_stats.h"

namespace telvo {

class BSONObjBuilder;
class IndexDetails;

// Deeper than any index of this system's key and bucket sizes can grow.
constexpr unsigned kMaxInspectedDepth = 64;

// One bucket of the expanded branch.
struct NodeInfo {
    std::optional<BSONObj> firstKey;  // only when slot 0 is in use
    std::optional<BSONObj> lastKey;   // the last slot in use
    BSONObj diskLoc;                  // {file, offset}
    int childNum = 0;
    int keyCount = 0;
    int usedKeyCount = 0;
    int depth = 0;
    double fillRatio = 0;
};

// The statistics of a set of buckets.
class AreaStats {
public:
    virtual ~AreaStats() = default;

    // One bucket's samples.
    void addStats(unsigned keyCount, unsigned usedKeyCount, int topSize, int emptySize, int bucketBodyBytes,
                  int keySlotBytes);
    void appendTo(BSONObjBuilder& b) const;

    std::optional<NodeInfo> nodeInfo;
    int numBuckets = 0;
    SampleStats<double> bsonRatio;     // topSize / body bytes
    SampleStats<double> fillRatio;     // 1 - emptySize / body bytes
    SampleStats<double> keyNodeRatio;  // key slot bytes / body bytes
    SampleStats<unsigned> keyCount;
    SampleStats<unsigned> usedKeyCount;
};

struct IndexStats {
    IndexStats() : branch(1, std::vector<AreaStats>(1)) {}

    // Element childNum of branch level depth; asserts both exist.
    AreaStats& nodeAt(unsigned depth, unsigned childNum);
    void pushBranchLevel(unsigned count) {
        branch.push_back(std::vector<AreaStats>(count));
    }

    int bucketBodyBytes = 0;
    unsigned depth = 0;
    AreaStats overall;
    std::vector<AreaStats> perLevel;
    // Level 0: the root; level d + 1: every child of the node expanded at d.
    std::vector<std::vector<AreaStats>> branch;
};

// "bucketBodyBytes", "depth", "overall", "perLevel" and, when the root was
// expanded, "expandedNodes".
void indexStatsToBSON(const IndexStats& stats, BSONObjBuilder& b);

class BtreeInspector {
public:
    BtreeInspector() = default;
    BtreeInspector(const BtreeInspector&) = delete;
    BtreeInspector& operator=(const BtreeInspector&) = delete;
    virtual ~BtreeInspector() = default;

    // Walks the index in the calling thread's current database; true, or an
    // exception (damage, interruption).
    virtual bool inspect(const IndexDetails& index) = 0;
    virtual const IndexStats& stats() const = 0;
};

// The inspector of bucket version 0 or 1; null for any other version.
std::unique_ptr<BtreeInspector> makeBtreeInspector(int version, std::vector<int> expandNodes);

}  // namespace telvo
