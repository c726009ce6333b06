/*
 * Checks what UpdateLifecycleImpl answers an update run: whether it can continue, which paths are
 * indexed, which fields are immutable and which chunk version it recorded. The collection and its
 * indexes come from the fixture, while the sharding state is a fake hooked in behind ShardingFace
 * and driven through its public tables and switch. A lifecycle reads the chunk version once, in
 * its constructor, so a test fills the tables first. The immutable fields are looked up on every
 * call, so tests change the fake between calls and expect the next answer to follow.
 */
#include "telvo/db/ops/update_lifecycle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "telvo/bson/field_ref.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/indexed_path_set.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using unittest::ScopedHook;

struct KeyPatternMetadata : CollectionShardingView {
    // The owned copy lets the pattern outlive the temporary document the tests pass in.
    explicit KeyPatternMetadata(const BSONObj& keyPattern) : pattern(keyPattern.getOwned()) {}
    BSONObj getKeyPattern() const override {
        return pattern;
    }
    // The lifecycle reads only the key pattern, so the fixed answers here and in keyIsPending do
    // not affect the results.
    bool keyBelongsToMe(const BSONObj&) const override {
        return true;
    }
    bool keyIsPending(const BSONObj&) const override {
        return false;
    }
    BSONObj pattern;
};

// A shard that knows the namespaces of its table as sharded, each with its
// key pattern and chunk version; switched off, it is a server that runs as
// no shard although it still holds that table.
struct ShardWithCollections : ShardingFace {
    bool enabled() override {
        return on;
    }
    bool on = true;
    ChunkVersion getVersion(const std::string& ns) override {
        // The count test keeps operator[] from adding an entry for a namespace that was only asked
        // about.
        return versions.count(ns) ? versions[ns] : ChunkVersion();
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override {
        // Null is the answer the lifecycle takes to mean that the namespace is not sharded.
        return metadata.count(ns) ? metadata[ns] : nullptr;
    }
    std::map<std::string, CollectionShardingViewPtr> metadata;
    std::map<std::string, ChunkVersion> versions;
};

// Copies the dotted paths out, so the result stays valid when a later getImmutableFields call
// rebuilds the fields. The list must not be null, since the loop dereferences it.
std::vector<std::string> paths(const std::vector<FieldRef*>* fields) {
    std::vector<std::string> out;
    for (const FieldRef* field : *fields)
        out.push_back(field->dottedField().toString());
    return out;
}

class UpdateLifecycleTest : public unittest::StageCollectionTest {
protected:
    // A lifecycle keeps a reference to its namespace, so the fixture holds one that outlives those
    // the tests create.
    const NamespaceString nsString{kNs};
};

TEST_F(UpdateLifecycleTest, WithoutACollectionItCannotContinueAndKnowsNoIndexes) {
    UpdateLifecycleImpl lifecycle(false, nsString);
    EXPECT_FALSE(lifecycle.canContinue());
    EXPECT_EQ(lifecycle.getIndexKeys(), nullptr);
    lifecycle.setCollection(collection());
    EXPECT_TRUE(lifecycle.canContinue());
    lifecycle.setCollection(nullptr);
    EXPECT_FALSE(lifecycle.canContinue());
    EXPECT_EQ(lifecycle.getIndexKeys(), nullptr);
}

TEST_F(UpdateLifecycleTest, IndexKeysAreTheCollectionsIndexedPaths) {
    addIndex(DOC("a.b" << 1 << "c" << -1));
    UpdateLifecycleImpl lifecycle(false, nsString);
    lifecycle.setCollection(collection());
    const IndexedPathSet* keys = lifecycle.getIndexKeys();
    ASSERT_NE(keys, nullptr);
    // The same address, not just equal content: the lifecycle hands out the info cache's own set.
    EXPECT_EQ(keys, &collection()->infoCache()->indexKeys());
    // A write above an indexed path (a) or below it (a.b.x) can change the key of a.b just as a
    // write to the path itself can.
    for (const char* indexed : {"_id", "a", "a.b", "a.b.x", "c"})
        EXPECT_TRUE(keys->mayBeIndexed(indexed)) << indexed;
    // Sharing a part is not enough: a.c is a sibling of a.b, and b is indexed only beneath a.
    for (const char* unindexed : {"b", "a.c", "d"})
        EXPECT_FALSE(keys->mayBeIndexed(unindexed)) << unindexed;
}

TEST_F(UpdateLifecycleTest, WithoutShardingNoFieldIsImmutableAndTheVersionIsIgnored) {
    UpdateLifecycleImpl lifecycle(false, nsString);
    lifecycle.setCollection(collection());
    EXPECT_EQ(lifecycle.getImmutableFields(), nullptr);
    EXPECT_EQ(lifecycle.shardVersion().toString(), "0|0||00000000ffffffffffffffff");
}

TEST_F(UpdateLifecycleTest, OnAShardTheShardKeyIsImmutableAndItsVersionRecorded) {
    ScopedHook<ShardingFace, ShardWithCollections> shard;
    shard->metadata[kNs] = std::make_shared<KeyPatternMetadata>(DOC("a.b" << 1 << "c" << 1));
    shard->versions[kNs] = ChunkVersion(3, 7, OID("0123456789abcdef01234567"));

    UpdateLifecycleImpl versioned(false, nsString);
    EXPECT_EQ(versioned.shardVersion().toString(), "3|7||0123456789abcdef01234567");
    const std::vector<FieldRef*>* fields = versioned.getImmutableFields();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(paths(fields), (std::vector<std::string>{"a.b", "c"}));

    // The metadata is asked on every call: a new shard key is seen at once.
    shard->metadata[kNs] = std::make_shared<KeyPatternMetadata>(DOC("k" << 1));
    // The lifecycle compares metadata handles, not patterns. The new handle differs from the one
    // it holds, so it drops a.b and c and rebuilds the list from k.
    EXPECT_EQ(paths(versioned.getImmutableFields()), (std::vector<std::string>{"k"}));

    // With ignoreVersion set the constructor returns before it asks the shard, so the 3|7 still in
    // the table is not recorded.
    UpdateLifecycleImpl ignoring(true, nsString);
    EXPECT_EQ(ignoring.shardVersion().toString(), UpdateLifecycleImpl::ignoredVersion().toString());

    // A collection the shard does not know as sharded has no shard key.
    const NamespaceString other("test.unsharded");
    // The namespace is a named local because the lifecycle refers to it again in
    // getImmutableFields.
    UpdateLifecycleImpl unsharded(false, other);
    EXPECT_EQ(unsharded.getImmutableFields(), nullptr);
    EXPECT_EQ(unsharded.shardVersion().toString(), UpdateLifecycleImpl::ignoredVersion().toString());
}

TEST_F(UpdateLifecycleTest, TheShardKeyIsImmutableOnlyWhileTheServerRunsAsAShard) {
    ScopedHook<ShardingFace, ShardWithCollections> shard;
    shard->metadata[kNs] = std::make_shared<KeyPatternMetadata>(DOC("k" << 1));
    shard->versions[kNs] = ChunkVersion(2, 1, OID("0123456789abcdef01234567"));
    shard->on = false;

    UpdateLifecycleImpl lifecycle(false, nsString);
    // The constructor tests enabled() first, so the 2|1 in the table is passed over.
    EXPECT_EQ(lifecycle.shardVersion().toString(), UpdateLifecycleImpl::ignoredVersion().toString());
    // Asked on every call, as every statement of a batch asks: the server
    // may become a shard, or stop being one, between two of them.
    const struct {
        bool on;
        std::vector<std::string> immutable;  // empty: none
    } calls[] = {{false, {}}, {true, {"k"}}, {true, {"k"}}, {false, {}}, {true, {"k"}}};
    // The second call builds the field list and the third reuses it, as the handle is unchanged.
    // The fourth must give null although that list is still held, and the fifth finds it again.
    for (const auto& call : calls) {
        shard->on = call.on;
        const std::vector<FieldRef*>* fields = lifecycle.getImmutableFields();
        if (call.immutable.empty()) {
            EXPECT_EQ(fields, nullptr) << "on " << call.on;
        } else {
            // Stops the test before paths would dereference a null list.
            ASSERT_NE(fields, nullptr) << "on " << call.on;
            EXPECT_EQ(paths(fields), call.immutable);
        }
    }
}

}  // namespace
}  // namespace telvo
