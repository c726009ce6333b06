/*
 * Exercises the indexStats command from request to reply: a case fills a collection through a
 * direct client, runs the command from a JSON string and compares the reply's fields. Apart from
 * the first, the cases run their bodies through expectInChild and call startWithIndexStats there,
 * so the switch stays off in the parent. The last two cases go below the command: they find
 * buckets by location under the global read lock, rewrite them in place under the global write
 * lock, and then expect an error reply that names the data file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/btree_inspector.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::CommandTest;
using Bucket1 = BtreeBucket<BtreeData_V1>;


// Helpers take the full namespace, such as test.c, while the requests give just 'c', because run
// addresses the database test when it is given no other.
class IndexStatsTest : public CommandTest {
protected:
    static void startWithIndexStats() {
        // The switch has to be set before the initializers run, so that one which looks at it
        // finds it already on.
        serverGlobalParams.experimentalIndexStats = true;
        unittest::runStartUpInitializers();
    }

    // count documents with _ids long enough that a few hundred fill a bucket.
    void fill(const std::string& ns, int count) {
        DBDirectClient client(DirectPrivilege::kInternal);
        for (int i = 0; i < count; ++i) {
            char id[64];
            // The text is 34 characters long and fits id with its terminator. The zero padding
            // makes string order equal insertion order, so after fill(ns, 10) the first key is
            // key-000000 and the last is key-000009. Tests that read firstKey and lastKey depend
            // on this.
            std::snprintf(id, sizeof(id), "key-%06d-padding-padding-padding", i);
            BSONObjBuilder doc;
            doc.append("_id", id);
            doc.append("a", i);
            client.insert(ns, doc.obj());
        }
    }

    // The head of index slot i of ns.
    static DiskLoc headOf(const std::string& ns, int slot) {
        // The location is returned by value and so outlives the lock, but it names the root only
        // until an insert splits it. Callers fill the collection first.
        Lock::GlobalRead lk;
        Client::Context ctx(ns);
        return ctx.db()->namespaceIndex().details(ns)->idx(slot).head;
    }

    // Lets change write the bucket at loc of a version-1 index.
    template <class Change>
    static void damage(const std::string& ns, const DiskLoc& loc, Change change) {
        // The lock and the context last until change returns, so change must not keep the bucket
        // pointer for later use.
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        change(Bucket1::bucketForWrite(loc));
    }

    static std::string errmsgOf(const BSONObj& reply) {
        return reply.getField("errmsg").str();
    }
};

// Runs in the test process itself. It holds whatever the order of the cases, because the others
// turn the switch on inside their children.
TEST_F(IndexStatsTest, WithoutTheSwitchThereIsNoSuchCommand) {
    EXPECT_EQ(nullptr, Command::findCommand("indexStats"));
    EXPECT_EQ("no such cmd: indexStats", errmsgOf(run("{indexStats: 'c', index: '_id_'}")));
}

TEST_F(IndexStatsTest, AOneBucketIndexReportsItsHeaderAndOneLevel) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        fill("test.c", 10);
        const BSONObj reply = run("{indexStats: 'c', index: '_id_'}");
        // A failed ASSERT returns from the enclosing lambda, not from the test, so the later
        // checks in it are skipped.
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        std::vector<std::string> names;
        for (BSONObjIterator it(reply); it.hasMore();)
            names.push_back(it.next().fieldName());
        // The order of the fields is checked along with their names, and expandedNodes must be
        // absent when no expansion was asked for. The extra parentheses keep the macro from
        // splitting the list at its commas.
        EXPECT_EQ((std::vector<std::string>{"index", "version", "isIdIndex", "keyPattern", "storageNs",
                                            "bucketBodyBytes", "depth", "overall", "perLevel", "ok"}),
                  names);
        EXPECT_EQ("_id_", reply.getField("index").str());
        EXPECT_EQ(1, reply.getField("version").numberInt());
        EXPECT_TRUE(reply.getField("isIdIndex").trueValue());
        EXPECT_EQ(0, fromjson("{_id: 1}").woCompare(reply.getObjectField("keyPattern")));
        EXPECT_EQ("test.c.$_id_", reply.getField("storageNs").str());
        EXPECT_EQ(8154, reply.getField("bucketBodyBytes").numberInt());
        // Depth counts the levels below the root, so a lone root has depth 0 and perLevel holds
        // depth + 1 entries.
        EXPECT_EQ(0, reply.getField("depth").numberInt());
        const BSONObj overall = reply.getObjectField("overall");
        EXPECT_EQ(1, overall.getField("numBuckets").numberInt());
        EXPECT_EQ(10, overall.getObjectField("keyCount").getField("max").numberInt());
        // A version-1 key node takes 16 bytes, so ten keys use 160 of 8154 bytes, about 0.0196.
        // With a single bucket the mean is that bucket's own ratio.
        EXPECT_EQ(10 * 16 / 8154.0, overall.getObjectField("keyNodeRatio").getField("mean").numberDouble());
        const std::vector<BSONElement> levels = unittest::elementsOf(reply.getField("perLevel").embeddedObject());
        ASSERT_EQ(1u, levels.size());
        EXPECT_EQ(1, levels[0].embeddedObject().getField("numBuckets").numberInt());

        // Expanding a child that is not the root's number expands nothing.
        EXPECT_FALSE(run("{indexStats: 'c', index: '_id_', expandNodes: [1]}").hasFieldNamed("expandedNodes"));
        const BSONObj root = run("{indexStats: 'c', index: '_id_', expandNodes: [0]}");
        // expandedNodes is an array of levels, and a level is an array of nodes. The first level
        // holds just the root, whose nodeInfo is taken here.
        const BSONObj info = root.getField("expandedNodes").embeddedObject().firstElement().embeddedObject()
                                 .firstElement().embeddedObject().getObjectField("nodeInfo");
        EXPECT_EQ(0, info.getField("childNum").numberInt()) << root;
        EXPECT_EQ(10, info.getField("usedKeyCount").numberInt());
        EXPECT_EQ("key-000000-padding-padding-padding", info.getObjectField("firstKey").firstElement().str());
        EXPECT_EQ("key-000009-padding-padding-padding", info.getObjectField("lastKey").firstElement().str());
    });
}

TEST_F(IndexStatsTest, RequestsAndIndexesItCannotInspectAreRefused) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        // The collection must exist, or the requests with a bad index or expandNodes would be
        // answered "ns not found" instead.
        fill("test.c", 3);
        // Each request departs from a valid one in a single argument, so the message tells which
        // check refused it. A collection given as 5 is answered like a missing one, and an index
        // name that is absent or a number gets one shared message. The list is checked by element:
        // [0, '4'] is refused for its second entry.
        const struct {
            const char* request;
            const char* errmsg;
        } refusals[] = {
            {"{indexStats: 'nothere', index: '_id_'}", "ns not found"},
            {"{indexStats: 5, index: '_id_'}", "ns not found"},
            {"{indexStats: 'c'}", "an index name is required, use {index: \"indexname\"}"},
            {"{indexStats: 'c', index: 5}", "an index name is required, use {index: \"indexname\"}"},
            {"{indexStats: 'c', index: '_id_', expandNodes: {a: 0}}", "expandNodes must be an array of numbers"},
            {"{indexStats: 'c', index: '_id_', expandNodes: [0, '4']}", "expandNodes must be an array of numbers"},
            {"{indexStats: 'c', index: 'a_1'}", "the requested index does not exist"},
        };
        for (const auto& refusal : refusals) {
            const BSONObj reply = run(refusal.request);
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << refusal.request;
            EXPECT_EQ(refusal.errmsg, errmsgOf(reply)) << refusal.request;
        }
        // An empty list is a valid array of numbers and is accepted.
        EXPECT_EQ(1.0, run("{indexStats: 'c', index: '_id_', expandNodes: []}").getField("ok").numberDouble());
    });
}

TEST_F(IndexStatsTest, ATwoLevelTreeExpandsTheRootAndOneChild) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        // At 16 bytes a key node, 1500 keys need 24000 bytes for the nodes alone, more than one
        // body of 8154, so the root must have split.
        fill("test.c", 1500);
        const BSONObj reply = run("{indexStats: 'c', index: '_id_', expandNodes: [0, 1.9]}");
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.getField("errmsg");
        ASSERT_EQ(1, reply.getField("depth").numberInt());
        const int buckets = reply.getObjectField("overall").getField("numBuckets").numberInt();
        const std::vector<BSONElement> levels = unittest::elementsOf(reply.getField("perLevel").embeddedObject());
        ASSERT_EQ(2u, levels.size());
        EXPECT_EQ(1, levels[0].embeddedObject().getField("numBuckets").numberInt());
        EXPECT_EQ(buckets - 1, levels[1].embeddedObject().getField("numBuckets").numberInt());
        // Mean times bucket count gives back the total. Keys in the root count as well as those in
        // the leaves, so the sum is the number of documents.
        EXPECT_EQ(1500, reply.getObjectField("overall").getObjectField("usedKeyCount").getField("mean").numberDouble() *
                            buckets);

        const std::vector<BSONElement> expanded = unittest::elementsOf(reply.getField("expandedNodes").embeddedObject());
        // Two numbers give three levels: the root itself, the children of the root, and the
        // children of child 1.
        ASSERT_EQ(3u, expanded.size());
        const BSONObj rootEntry = expanded[0].embeddedObject().firstElement().embeddedObject();
        const int rootKeys = rootEntry.getObjectField("nodeInfo").getField("keyCount").numberInt();
        // A node's numBuckets counts the buckets beneath it and leaves out the node itself, hence
        // one less than the whole tree here and 0 for a leaf.
        EXPECT_EQ(buckets - 1, rootEntry.getField("numBuckets").numberInt());
        const std::vector<BSONElement> children = unittest::elementsOf(expanded[1].embeddedObject());
        // A bucket has a child position to the left of each key and one more after the last, so 9
        // keys would mean 10 children.
        ASSERT_EQ(static_cast<std::size_t>(rootKeys + 1), children.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            const BSONObj child = children[i].embeddedObject();
            EXPECT_EQ(0, child.getField("numBuckets").numberInt()) << i;
            EXPECT_EQ(static_cast<int>(i), child.getObjectField("nodeInfo").getField("childNum").numberInt());
            EXPECT_EQ(1, child.getObjectField("nodeInfo").getField("depth").numberInt());
        }
        // Child 1 (1.9 truncated) is a leaf: its level lists no buckets below.
        const std::vector<BSONElement> grandChildren = unittest::elementsOf(expanded[2].embeddedObject());
        // A leaf still has one child position more than it has keys, and the level lists them all
        // although none leads to a bucket.
        EXPECT_EQ(static_cast<std::size_t>(
                      children[1].embeddedObject().getObjectField("nodeInfo").getField("keyCount").numberInt() + 1),
                  grandChildren.size());
        for (const BSONElement& g : grandChildren) {
            // A position without a bucket has no nodeInfo, which is how a reader tells it from a
            // leaf, whose numBuckets is 0 too.
            EXPECT_FALSE(g.embeddedObject().hasFieldNamed("nodeInfo"));
            EXPECT_EQ(0, g.embeddedObject().getField("numBuckets").numberInt());
        }
    });
}

TEST_F(IndexStatsTest, AVersionZeroIndexIsInspectedWithItsOwnLayout) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        fill("test.c", 20);
        // The last argument asks for index version 0; the _id index that the other cases inspect
        // is version 1.
        DBDirectClient(DirectPrivilege::kInternal).ensureIndex("test.c", fromjson("{a: 1}"), false, "", true, false, 0);
        const BSONObj reply = run("{indexStats: 'c', index: 'a_1', expandNodes: [0]}");
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        EXPECT_EQ(0, reply.getField("version").numberInt());
        EXPECT_FALSE(reply.getField("isIdIndex").trueValue());
        EXPECT_EQ(8152, reply.getField("bucketBodyBytes").numberInt());
        // Version 0 spends 18 bytes on a key node and has a body of 8152, so 20 keys use 360
        // bytes, about 0.0442. Reading the bucket with the version-1 layout would give other
        // figures.
        EXPECT_EQ(20 * 18 / 8152.0,
                  reply.getObjectField("overall").getObjectField("keyNodeRatio").getField("mean").numberDouble());
        const BSONObj info = reply.getField("expandedNodes").embeddedObject().firstElement().embeddedObject()
                                 .firstElement().embeddedObject().getObjectField("nodeInfo");
        // fill stores 0 to 19 in a, so the largest key is 19.
        EXPECT_EQ(19, info.getObjectField("lastKey").firstElement().numberInt()) << info;
    });
}

// The buckets come from the data files: damage is an error naming the file,
// never a walk without end or a read outside the bucket.
TEST_F(IndexStatsTest, ADamagedBucketIsAnErrorNamingTheDataFile) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        fill("test.c", 10);
        // Ten documents fit in one bucket, so the root holds all the keys, k(0) to k(9), and is
        // the bucket that the walk reads first.
        const DiskLoc head = headOf("test.c", 0);
        // The values just break one bound apiece. 600 key nodes of 16 bytes would need 9600 bytes
        // of a body of 8154; offset 9000 lies beyond that body; offset 8150 lies inside it but
        // leaves 4 bytes, too few for a 34-character key. The two child locations differ in kind:
        // one names file 7, which is not open, the other an offset just under 2 GiB in file 0,
        // which is.
        const struct {
            const char* what;
            std::function<void(Bucket1*)> change;
            const char* problem;
        } damages[] = {
            {"a child link back to the root", [&](Bucket1* b) { b->nextChild = head; }, "form a cycle"},
            {"a key count past the slots", [](Bucket1* b) { b->n = 600; }, "a key count of 600"},
            {"a key offset past the body", [](Bucket1* b) { b->k(0).keyOffset = 9000; }, "a key offset of 9000"},
            {"a key that runs off the body", [](Bucket1* b) { b->k(9).keyOffset = 8150; }, "a key does not fit"},
            {"a child in no data file", [](Bucket1* b) { b->k(3).prevChildBucket.set(7, 8192); },
             "names no open data file"},
            {"a child past the file's end", [](Bucket1* b) { b->k(3).prevChildBucket.set(0, 0x7ffffff0); },
             "outside the file"},
        };
        for (const auto& d : damages) {
            std::vector<char> saved(Bucket1::Size());
            damage("test.c", head, [&](Bucket1* b) {
                // The whole bucket is saved before the change and put back after the run, so that
                // one row's damage cannot hide the next row's.
                std::memcpy(saved.data(), static_cast<void*>(b), saved.size());
                d.change(b);
            });
            // Expanding the root makes the reply need its first and last keys, k(0) and k(9), the
            // two whose offsets the table damages.
            const BSONObj reply = run("{indexStats: 'c', index: '_id_', expandNodes: [0]}");
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << d.what;
            EXPECT_NE(std::string::npos, errmsgOf(reply).find(d.problem)) << d.what << ": " << reply;
            EXPECT_NE(std::string::npos, errmsgOf(reply).find("test.0")) << d.what << ": " << reply;
            damage("test.c", head, [&](Bucket1* b) { std::memcpy(static_cast<void*>(b), saved.data(), saved.size()); });
            // Success on the restored bucket shows that the error came from this row's damage and
            // that the failed run does not hinder the next one.
            EXPECT_EQ(1.0, run("{indexStats: 'c', index: '_id_'}").getField("ok").numberDouble()) << d.what;
        }
    });
}

// A damaged tree whose buckets form one long chain without a cycle: the
// walk stops at its depth limit instead of recursing on.
TEST_F(IndexStatsTest, ATreeDeeperThanTheLimitIsAnError) {
    unittest::expectInChild([&] {
        startWithIndexStats();
        // Many documents are needed just to obtain enough buckets, which are then relinked; their
        // keys are dropped.
        fill("test.c", 12000);
        std::vector<DiskLoc> buckets{headOf("test.c", 0)};
        {
            Lock::GlobalRead lk;
            Client::Context ctx("test.c");
            // The vector grows while it is walked, breadth first, so the loop uses an index and
            // reads the size anew on each pass; an iterator would be invalidated by push_back.
            for (std::size_t i = 0; i < buckets.size(); ++i) {
                const Bucket1* bucket = Bucket1::bucketAt(buckets[i]);
                // The bound is inclusive because position nKeys() holds the rightmost child.
                for (int slot = 0; slot <= bucket->nKeys(); ++slot) {
                    const DiskLoc child = bucket->childForPos(slot);
                    if (!child.isNull())
                        buckets.push_back(child);
                }
            }
        }
        // Bucket i of the chain will sit at depth i. With a limit of 64 at least 66 buckets are
        // needed, so that the deepest is at 65.
        ASSERT_GT(buckets.size(), static_cast<std::size_t>(kMaxInspectedDepth + 1));
        {
            Lock::GlobalWrite lk;
            Client::Context ctx("test.c");
            // Relinking waits until all locations are collected, since emptying a bucket cuts off
            // the children that hang from its keys.
            for (std::size_t i = 0; i < buckets.size(); ++i) {
                Bucket1* bucket = Bucket1::bucketForWrite(buckets[i]);
                // With no keys, nextChild is the one child link left, and the last bucket's null
                // link ends the chain.
                bucket->n = 0;
                bucket->nextChild = i + 1 < buckets.size() ? CompactLoc(buckets[i + 1]) : CompactLoc();
            }
        }
        const BSONObj reply = run("{indexStats: 'c', index: '_id_'}");
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply;
        // The limit is spelled out in the expected text, so a change of kMaxInspectedDepth has to
        // be made here too.
        EXPECT_NE(std::string::npos, errmsgOf(reply).find("deeper than 64 levels")) << reply;
        EXPECT_NE(std::string::npos, errmsgOf(reply).find("test.0")) << reply;
    });
}

}  // namespace
}  // namespace telvo
