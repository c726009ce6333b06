/*
 * Exercises the process-wide shardingState, the per-connection ShardedConnectionInfo and
 * shardVersionOk, which compares the two. The state outlives a test, so the base fixture's
 * destructor puts it back; fixtures built on it swap in a failing name resolution or a metadata
 * load hook and undo that first. Refresh tests set toLoad, call a refresh, then compare versions,
 * load counts and pointers, the last telling a kept entry from an equal new one. Tests that call
 * initialize run in a child process, because its effects last as long as the process.
 */
#include "telvo/s/shard/sharding_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace sharding_state_test {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;
using unittest::thrownException;

const OID kEpoch1("5a0000000000000000000001");
const OID kEpoch2("5a0000000000000000000002");
const OID kEpoch3("5a0000000000000000000003");
const char kNs[] = "test.c";

// Metadata of a collection sharded on {a: 1}: this shard holds chunks.
std::shared_ptr<CollectionMetadata> metadataOf(const RangeList& chunks, const ChunkVersion& shardVersion,
                                               const ChunkVersion& collVersion) {
    return CollectionMetadataFiller::make(fromjson("{a: 1}"), chunks, RangeList(), shardVersion, collVersion);
}

// Runs fn on a thread of its own that has a client, as a request's has.
template <class F>
void onClientThread(F fn) {
    // The thread is joined before this returns, so fn and what it refers to outlive it. A failed
    // ASSERT inside fn returns from fn alone, so the client is still detached.
    std::thread thread([&] {
        Client::initThread("shardingStateTest");
        fn();
        Client::detachThread("");
    });
    thread.join();
}

// The process's sharding state, back to its initial state after each test.
class ShardingStateTest : public unittest::AuthorizationInitializedTest {
protected:
    // Runs after the destructors of derived fixtures, so their hooks are gone by the time the
    // state is reset, and also when an ASSERT ended the test early. The record cleared is that of
    // the test's own thread.
    ~ShardingStateTest() override {
        shardingState.resetShardingState();
        ShardedConnectionInfo::reset();
    }
};

TEST_F(ShardingStateTest, AConnectionEntersShardModeOnlyWhenAsked) {
    EXPECT_EQ(nullptr, ShardedConnectionInfo::get(false));
    EXPECT_EQ(nullptr, ShardedConnectionInfo::get(false)) << "a lookup creates nothing";
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(true);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(info, ShardedConnectionInfo::get(true));
    EXPECT_EQ(OID(), info->getServerId());
    EXPECT_FALSE(info->getVersion("test.c").isSet());
    const ChunkVersion declared(2, 5, OID("5a0000000000000000000001"));
    info->setVersion("test.c", declared);
    EXPECT_TRUE(info->getVersion("test.c").sameVersion(declared));

    // The test's thread still has its record with a declared version here; the new thread must see
    // none.
    std::thread other([] { EXPECT_EQ(nullptr, ShardedConnectionInfo::get(false)) << "records are per connection"; });
    other.join();
    ShardedConnectionInfo::reset();
    EXPECT_EQ(nullptr, ShardedConnectionInfo::get(false));
}

TEST_F(ShardingStateTest, ForcingVersionsOkLastsForItsScopeAndNeedsARecord) {
    { ShardedConnectionInfo::ForceVersionOk withoutRecord; }
    EXPECT_EQ(nullptr, ShardedConnectionInfo::get(false));
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(true);
    {
        ShardedConnectionInfo::ForceVersionOk force;
        EXPECT_TRUE(info->forceVersionOk());
    }
    EXPECT_FALSE(info->forceVersionOk());
    try {
        ShardedConnectionInfo::ForceVersionOk force;
        throw std::runtime_error("internal operation failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(info->forceVersionOk()) << "also cleared by an exception";
    {
        ShardedConnectionInfo::ForceVersionOk outer;
        { ShardedConnectionInfo::ForceVersionOk inner; }
        EXPECT_TRUE(info->forceVersionOk()) << "an inner block's end leaves the outer one's span";
    }
    EXPECT_FALSE(info->forceVersionOk());
}

// A server that is no shard, and a connection that never declared anything,
// pass without any version being read.
TEST_F(ShardingStateTest, TheCheckPassesWithoutReadingVersionsWhenNothingIsVersioned) {
    // An arbitrary version put into both outputs: if it is still there afterwards, the check did
    // not write to them.
    const ChunkVersion untouched(7, 7, OID("5a0000000000000000000007"));
    // Off comes first because enabling lasts for the rest of the test. The second round covers a
    // server that is a shard while this connection has no record.
    for (const bool enabled : {false, true}) {
        if (enabled)
            shardingState.enable("cfg.example:27019");
        std::string errmsg;
        ChunkVersion received = untouched;
        ChunkVersion wanted = untouched;
        EXPECT_TRUE(shardVersionOk("test.c", errmsg, received, wanted));
        EXPECT_TRUE(errmsg.empty());
        EXPECT_TRUE(received.sameVersion(untouched) && wanted.sameVersion(untouched));
    }
}

TEST_F(ShardingStateTest, ANeverLoadedNamespaceHasVersionZeroAndNoMetadata) {
    ChunkVersion version(3, 0, OID("5a0000000000000000000001"));
    EXPECT_FALSE(shardingState.hasVersion("test.none", version));
    EXPECT_FALSE(shardingState.hasVersion("test.none"));
    EXPECT_FALSE(shardingState.getVersion("test.none").isSet());
    // The epoch is empty too, unlike that of a shard that gave away its last chunk, whose version
    // is unset but keeps its epoch.
    EXPECT_EQ(OID(), shardingState.getVersion("test.none").epoch());
    EXPECT_EQ(nullptr, shardingState.getCollectionMetadata("test.none"));
    EXPECT_FALSE(shardingState.needsMetadataFor("test.none"));
}

TEST_F(ShardingStateTest, TheConfigServerStringIsFixedByTheFirstEnableAndForgottenByAReset) {
    BSONObjBuilder disabled;
    shardingState.appendInfo(disabled);
    EXPECT_TRUE(fromjson("{enabled: false}").binaryEqual(disabled.obj()));

    EXPECT_TRUE(thrownException([] { shardingState.enable(""); }).has_value());
    EXPECT_FALSE(shardingState.enabled());
    shardingState.enable("cfg1.example:27019");
    // The same string twice is accepted; a different one throws, and the first stays in force.
    shardingState.enable("cfg1.example:27019");
    const auto refused = thrownException([] { shardingState.enable("cfg2.example:27019"); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(0, refused->code);
    EXPECT_EQ("cfg1.example:27019", shardingState.getConfigServer());

    BSONObjBuilder enabled;
    shardingState.appendInfo(enabled);
    // binaryEqual compares bytes, so the order of the fields is fixed along with their values.
    EXPECT_TRUE(fromjson("{enabled: true, configServer: 'cfg1.example:27019', shardName: '', versions: {}}")
                    .binaryEqual(enabled.obj()));

    shardingState.resetShardingState();
    EXPECT_FALSE(shardingState.enabled());
    EXPECT_EQ("", shardingState.getConfigServer());
    shardingState.enable("cfg2.example:27019");
    EXPECT_EQ("cfg2.example:27019", shardingState.getConfigServer());
}

TEST_F(ShardingStateTest, TheShardNameIsTakenOnceAndAnotherIsRefused) {
    onClientThread([] {
        // A repeated name is accepted. On a conflict setShardName returns false, while
        // gotShardName throws 13298.
        EXPECT_TRUE(shardingState.setShardName("shard0000"));
        EXPECT_TRUE(shardingState.setShardName("shard0000"));
        EXPECT_FALSE(shardingState.setShardName("shard0001"));
        EXPECT_EQ("shard0000", shardingState.getShardName());
        const auto refused = thrownException([] { shardingState.gotShardName("shard0001"); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(13298, refused->code);
        EXPECT_NE(std::string::npos,
                  refused->message.find("tried to initialize this host as shard shard0001, but shard name was "
                                        "previously initialized as shard0000"))
            << refused->message;
    });
    std::thread withoutClient([] {
        // The name is the one already set, so the exception comes from the missing client and not
        // from a conflict.
        EXPECT_TRUE(thrownException([] { shardingState.setShardName("shard0000"); }).has_value())
            << "a thread without a client";
    });
    withoutClient.join();
}

// Config servers whose names never resolve.
class UnresolvableConfigServersTest : public ShardingStateTest {
protected:
    UnresolvableConfigServersTest() {
        // The call returns the functions it replaced, and the destructor installs them again,
        // since name resolution is shared by the whole process.
        _previous = ConfigServer::setNameResolution(ConfigServer::NameResolution{
            [] { return std::string("shardhost"); }, [](const std::string&) { return std::string(); },
            [](int) {}});
    }
    ~UnresolvableConfigServersTest() override {
        ConfigServer::setNameResolution(_previous);
    }

    ConfigServer::NameResolution _previous;
};

// Sharding must not be on with config servers the process cannot reach: a
// failed set-up leaves the state as it was and says why. (initialize installs
// the sharding connection hooks for the rest of its process: these tests run
// in a child.)
TEST_F(UnresolvableConfigServersTest, AConfigServerSetThatFailsToInitializeLeavesShardingOff) {
    unittest::expectInChild([] {
        // The second round starts from what the first failure left, so it also shows that a failed
        // set-up does not get in the way of the next.
        for (const char* server : {"nowhere.example:27019", ""}) {
            const Status status = shardingState.initialize(server);
            EXPECT_FALSE(status.isOK()) << server;
            EXPECT_FALSE(shardingState.enabled()) << server;
            EXPECT_EQ("", shardingState.getConfigServer()) << server;
            BSONObjBuilder info;
            shardingState.appendInfo(info);
            EXPECT_TRUE(fromjson("{enabled: false}").binaryEqual(info.obj())) << server;
        }
        const Status again = shardingState.initialize("nowhere.example:27019");
        EXPECT_NE(std::string::npos, again.reason().find("nowhere.example")) << again.reason();
    });
}

// A chunk command names the config servers in its request; only a client
// holding the cluster's internal action may make them this shard's.
TEST_F(UnresolvableConfigServersTest, InitializingFromARequestNeedsTheInternalAction) {
    unittest::expectInChild([] {
        // This thread has no client, so there is no one whose privileges could be checked, and the
        // request is refused.
        const Status withoutClient = shardingState.initializeFromRequest("nowhere.example:27019");
        EXPECT_EQ(ErrorCode::Unauthorized, withoutClient.code());
        {
            unittest::ScopedGlobalAuthorizationManager authorization(true);
            onClientThread([] {
                const Status refused = shardingState.initializeFromRequest("nowhere.example:27019");
                EXPECT_EQ(ErrorCode::Unauthorized, refused.code());
                EXPECT_EQ("initializing sharding requires the internal action on the cluster", refused.reason());
            });
        }
        {
            // With authorization off the permission check passes, so the error that follows must
            // be a different one: the host name does not resolve.
            unittest::ScopedGlobalAuthorizationManager authorization(false);
            onClientThread([] {
                EXPECT_TRUE(checkMayInitializeSharding().isOK());
                const Status attempted = shardingState.initializeFromRequest("nowhere.example:27019");
                EXPECT_NE(ErrorCode::Unauthorized, attempted.code()) << "allowed, then the set-up itself fails";
            });
        }
        EXPECT_FALSE(shardingState.enabled());

        shardingState.enable("cfg1.example:27019");
        // This is still the thread without a client that was refused above. With sharding already
        // on with the same string, the call succeeds without needing the permission.
        EXPECT_TRUE(shardingState.initializeFromRequest("cfg1.example:27019").isOK()) << "sharding is on already";
    });
}

// A shard named "shard0000" whose refreshes load what the test hands them;
// the test's thread has a client, as a request's has.
class ShardingStateRefreshTest : public ShardingStateTest {
protected:
    ShardingStateRefreshTest() {
        // A client the thread already had is left alone; one made here is noted, so that the
        // destructor detaches that one and no other.
        if (!hasCurrentClient()) {
            Client::initThread("shardingStateRefreshTest");
            _madeClient = true;
        }
        EXPECT_TRUE(shardingState.setShardName("shard0000"));
        // The hook captures this, so it must be removed before the fixture's fields are destroyed;
        // the destructor does that first.
        shardingState.setMetadataLoadForTesting([this](const std::string& ns, const std::string& shardName,
                                                       const CollectionMetadata* base,
                                                       std::shared_ptr<CollectionMetadata>* loaded) {
            EXPECT_EQ(kNs, ns);
            EXPECT_EQ("shard0000", shardName);
            ++loads;
            lastBase = base;
            // Moved out before the call, because the callback may start a refresh of its own and
            // so enter this hook again.
            if (duringLoad) {
                auto during = std::move(duringLoad);
                during();
            }
            // An empty toLoad plays a collection that is not sharded. The refresh takes
            // NamespaceNotFound as a drop and not as a failure.
            if (!toLoad)
                return Status(ErrorCode::NamespaceNotFound, "not sharded");
            *loaded = toLoad;
            return Status::OK();
        });
    }
    ~ShardingStateRefreshTest() override {
        shardingState.setMetadataLoadForTesting(nullptr);
        if (_madeClient)
            Client::detachThread("");
    }

    // Installs metadata as a refresh would.
    void install(std::shared_ptr<CollectionMetadata> metadata) {
        toLoad = std::move(metadata);
        ChunkVersion latest;
        ASSERT_TRUE(shardingState.refreshMetadataNow(kNs, &latest).isOK());
    }

    std::shared_ptr<CollectionMetadata> toLoad;
    std::function<void()> duringLoad;
    int loads = 0;
    // To be compared with null and not followed: the metadata it pointed to may have been replaced
    // since.
    const CollectionMetadata* lastBase = nullptr;

private:
    bool _madeClient = false;
};

TEST_F(ShardingStateRefreshTest, RefreshesInstallNewNewerReplacedAndDroppedMetadataAndKeepTheRest) {
    ChunkVersion latest;
    const RangeList wholeRange{{minKeyA(), maxKeyA()}};
    toLoad = metadataOf(wholeRange, ChunkVersion(1, 0, kEpoch1), ChunkVersion(1, 0, kEpoch1));
    ASSERT_TRUE(shardingState.refreshMetadataNow(kNs, &latest).isOK());
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(1, 0, kEpoch1))) << "new";
    EXPECT_EQ(nullptr, lastBase) << "nothing stored: a full load";
    EXPECT_EQ(toLoad, shardingState.getCollectionMetadata(kNs));

    const RangeList split{{minKeyA(), keyA(0)}, {keyA(0), maxKeyA()}};
    // Same epoch, newer version: with 1|0 stored and 2|1 requested, a load runs and is given the
    // stored metadata as its base.
    toLoad = metadataOf(split, ChunkVersion(2, 1, kEpoch1), ChunkVersion(2, 1, kEpoch1));
    ASSERT_TRUE(shardingState.refreshMetadataIfNeeded(kNs, ChunkVersion(2, 1, kEpoch1), &latest).isOK());
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(2, 1, kEpoch1))) << "newer";
    EXPECT_NE(nullptr, lastBase) << "same epoch: on top of the stored metadata";

    // With 2|1 stored, requests for 2|1 and for 1|5 are both answered from the entry, and latest
    // still reports 2|1.
    const int loadsBefore = loads;
    ASSERT_TRUE(shardingState.refreshMetadataIfNeeded(kNs, ChunkVersion(2, 1, kEpoch1), &latest).isOK());
    ASSERT_TRUE(shardingState.refreshMetadataIfNeeded(kNs, ChunkVersion(1, 5, kEpoch1), &latest).isOK());
    EXPECT_EQ(loadsBefore, loads) << "a requested version not newer loads nothing";
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(2, 1, kEpoch1)));

    const auto stored = shardingState.getCollectionMetadata(kNs);
    // An equal version in a new object: comparing pointers shows that the stored object stayed and
    // the loaded one was discarded. The unconditional refresh is used because the other form would
    // not load at all.
    toLoad = metadataOf(split, ChunkVersion(2, 1, kEpoch1), ChunkVersion(2, 1, kEpoch1));
    ASSERT_TRUE(shardingState.refreshMetadataNow(kNs, &latest).isOK());
    EXPECT_EQ(stored, shardingState.getCollectionMetadata(kNs)) << "kept: an equal version";

    // Version order does not carry across epochs: 1|0 of the second epoch replaces 2|1 of the
    // first.
    toLoad = metadataOf(wholeRange, ChunkVersion(1, 0, kEpoch2), ChunkVersion(1, 0, kEpoch2));
    ASSERT_TRUE(shardingState.refreshMetadataIfNeeded(kNs, ChunkVersion(1, 0, kEpoch2), &latest).isOK());
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(1, 0, kEpoch2))) << "replaced, though numerically lower";
    EXPECT_EQ(nullptr, lastBase) << "another epoch requested: a full load";

    // A drop makes the refresh succeed: the status is OK, the entry is gone and latest is unset.
    toLoad = nullptr;
    ASSERT_TRUE(shardingState.refreshMetadataNow(kNs, &latest).isOK());
    EXPECT_FALSE(latest.isSet()) << "dropped";
    EXPECT_FALSE(shardingState.hasVersion(kNs));
}

TEST_F(ShardingStateRefreshTest, AnEpochChangeDuringTheLoadIsReportedAndChangesNothing) {
    const RangeList wholeRange{{minKeyA(), maxKeyA()}};
    install(metadataOf(wholeRange, ChunkVersion(1, 0, kEpoch1), ChunkVersion(1, 0, kEpoch1)));

    const auto recreated = metadataOf(wholeRange, ChunkVersion(1, 0, kEpoch2), ChunkVersion(1, 0, kEpoch2));
    // Runs inside the outer load, which began from the first epoch. The inner refresh installs 1|0
    // of the second epoch; then toLoad is switched, so the outer load returns 4|0 of the third.
    // Back in the outer refresh, the stored epoch is no longer the one it started from, so its own
    // result is dropped, and latest reports the entry that the inner refresh left.
    duringLoad = [&] {
        toLoad = recreated;
        ChunkVersion inner;
        EXPECT_TRUE(shardingState.refreshMetadataIfNeeded(kNs, ChunkVersion(1, 0, kEpoch2), &inner).isOK());
        toLoad = metadataOf(wholeRange, ChunkVersion(4, 0, kEpoch3), ChunkVersion(4, 0, kEpoch3));
    };
    ChunkVersion latest;
    const Status status = shardingState.refreshMetadataNow(kNs, &latest);
    EXPECT_EQ(ErrorCode::RemoteChangeDetected, status.code());
    EXPECT_NE(std::string::npos,
              status.reason().find("need to retry loading metadata for test.c, collection may have been dropped "
                                   "or recreated during load"))
        << status.reason();
    EXPECT_EQ(recreated, shardingState.getCollectionMetadata(kNs));
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(1, 0, kEpoch2)));
}

TEST_F(ShardingStateRefreshTest, AFailedLoadChangesNothingAndNoShardNameLoadsNothing) {
    const RangeList wholeRange{{minKeyA(), maxKeyA()}};
    install(metadataOf(wholeRange, ChunkVersion(1, 0, kEpoch1), ChunkVersion(1, 0, kEpoch1)));
    const auto stored = shardingState.getCollectionMetadata(kNs);
    shardingState.setMetadataLoadForTesting(
        [](const std::string&, const std::string&, const CollectionMetadata*, std::shared_ptr<CollectionMetadata>*) {
            return Status(ErrorCode::HostUnreachable, "config server down");
        });
    ChunkVersion latest;
    EXPECT_EQ(ErrorCode::HostUnreachable, shardingState.refreshMetadataNow(kNs, &latest).code());
    EXPECT_EQ(stored, shardingState.getCollectionMetadata(kNs));
    // latest is filled in on failure too, with the version that is still stored.
    EXPECT_TRUE(latest.sameVersion(ChunkVersion(1, 0, kEpoch1)));

    // The reset also forgets the shard name set by the fixture. The refresh must stop before the
    // hook, which would have answered HostUnreachable.
    shardingState.resetShardingState();
    const Status noName = shardingState.refreshMetadataNow(kNs, &latest);
    EXPECT_EQ(ErrorCode::IllegalOperation, noName.code());
    EXPECT_EQ("cannot refresh metadata for test.c before shard name has been set", noName.reason());
}

TEST_F(ShardingStateRefreshTest, TheVersionCheckComparesTheDeclaredVersionWithTheShards) {
    shardingState.enable("cfg.example:27019");
    install(metadataOf({{minKeyA(), keyA(0)}, {keyA(0), maxKeyA()}}, ChunkVersion(3, 2, kEpoch1),
                       ChunkVersion(3, 2, kEpoch1)));
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(true);
    // The shard stores 3|2 of the first epoch. A declared 3|9 passes because the minor version
    // does not count, and 3|0 without an epoch passes because an empty epoch agrees with any. 2|5
    // fails on the major version, and 3|2 of the second epoch fails on the epoch alone. Declaring
    // nothing fails because the shard holds chunks.
    struct Case {
        const char* what;
        ChunkVersion declared;
        bool ok;
        const char* errmsg;
    } cases[] = {
        {"nothing declared", ChunkVersion(), false,
         "this shard contains versioned chunks for test.c, but no version set in request"},
        {"the same major, another minor", ChunkVersion(3, 9, kEpoch1), true, ""},
        {"no epoch agrees with any", ChunkVersion(3, 0, OID()), true, ""},
        {"an older major", ChunkVersion(2, 5, kEpoch1), false,
         "version mismatch detected for test.c, stored major version 3 does not match received 2"},
        {"another epoch", ChunkVersion(3, 2, kEpoch2), false,
         "version epoch mismatch detected for test.c, the collection may have been dropped and recreated"},
    };
    for (const Case& c : cases) {
        info->setVersion(kNs, c.declared);
        std::string errmsg;
        ChunkVersion received;
        ChunkVersion wanted;
        EXPECT_EQ(c.ok, shardVersionOk(kNs, errmsg, received, wanted)) << c.what;
        EXPECT_EQ(c.errmsg, errmsg) << c.what;
        // Both outputs are filled in whether the check passes or fails, now that the server is a
        // shard and the connection has a record.
        EXPECT_TRUE(received.sameVersion(c.declared)) << c.what;
        EXPECT_TRUE(wanted.sameVersion(ChunkVersion(3, 2, kEpoch1))) << c.what;
    }
    {
        // The record still declares the last case's version, of another epoch, which was refused a
        // moment ago; the guard alone makes it pass.
        ShardedConnectionInfo::ForceVersionOk force;
        std::string errmsg;
        ChunkVersion received;
        ChunkVersion wanted;
        EXPECT_TRUE(shardVersionOk(kNs, errmsg, received, wanted));
    }

    // The shard gives its chunks away: the last one drops it to 0|0 of the
    // same epoch.
    shardingState.donateChunk(kNs, minKeyA(), keyA(0), ChunkVersion(4, 0, kEpoch1));
    EXPECT_TRUE(shardingState.getVersion(kNs).sameVersion(ChunkVersion(4, 0, kEpoch1)));
    shardingState.donateChunk(kNs, keyA(0), maxKeyA(), ChunkVersion(5, 0, kEpoch1));
    EXPECT_FALSE(shardingState.getVersion(kNs).isSet());
    EXPECT_EQ(kEpoch1, shardingState.getVersion(kNs).epoch());
    info->setVersion(kNs, ChunkVersion(3, 0, kEpoch1));
    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    // The entry is still there but holds no chunks, so a declared 3|0 of the right epoch gets a
    // message of its own and not the one for differing major versions.
    EXPECT_FALSE(shardVersionOk(kNs, errmsg, received, wanted));
    EXPECT_EQ("this shard no longer contains chunks for test.c, the collection may have been dropped", errmsg);
}

TEST_F(ShardingStateRefreshTest, MetadataChangesReplaceTheEntryOrLeaveIt) {
    shardingState.enable("cfg.example:27019");
    install(metadataOf({{minKeyA(), maxKeyA()}}, ChunkVersion(1, 0, kEpoch1), ChunkVersion(1, 0, kEpoch1)));
    // Kept for the whole test: comparing pointers with it shows that refused changes put no clone
    // in its place, and undoDonateChunk later stores it again.
    const auto before = shardingState.getCollectionMetadata(kNs);

    std::string errmsg;
    // Here the entry exists under another epoch, while the next call names a collection without an
    // entry; the two failures have different texts.
    EXPECT_FALSE(shardingState.notePending(kNs, keyA(10), keyA(20), kEpoch2, &errmsg));
    EXPECT_EQ("could not note chunk [{ a: 10 },{ a: 20 }) as pending because the epoch for test.c has changed "
              "from " + kEpoch2.toString() + " to " + kEpoch1.toString(),
              errmsg);
    EXPECT_FALSE(shardingState.forgetPending("test.other", keyA(10), keyA(20), kEpoch1, &errmsg));
    EXPECT_EQ("no need to forget pending chunk [{ a: 10 },{ a: 20 }) because the local metadata for test.other "
              "has changed",
              errmsg);
    EXPECT_EQ(before, shardingState.getCollectionMetadata(kNs));

    shardingState.splitChunk(kNs, minKeyA(), maxKeyA(), {keyA(0)}, ChunkVersion(1, 1, kEpoch1));
    const auto split = shardingState.getCollectionMetadata(kNs);
    EXPECT_EQ(2u, split->getNumChunks());
    // The chunks are now [min, {a: 0}) and [{a: 0}, max), so [min, {a: 5}) is not one of them. The
    // split throws and the entry stays the same object.
    const auto refused = thrownException(
        [] { shardingState.splitChunk(kNs, minKeyA(), keyA(5), {keyA(1)}, ChunkVersion(1, 3, kEpoch1)); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(16857, refused->code);
    EXPECT_EQ(split, shardingState.getCollectionMetadata(kNs));

    shardingState.mergeChunks(kNs, minKeyA(), maxKeyA(), ChunkVersion(1, 3, kEpoch1));
    EXPECT_EQ(1u, shardingState.getCollectionMetadata(kNs)->getNumChunks());
    // No donation came before this: the call simply stores the pointer it is given, so the split
    // and the merge vanish together.
    shardingState.undoDonateChunk(kNs, before);
    EXPECT_EQ(before, shardingState.getCollectionMetadata(kNs));
    // Changing a collection that was never loaded breaks a precondition and throws, whereas the
    // pending functions above return false.
    EXPECT_TRUE(thrownException([] { shardingState.donateChunk("test.none", minKeyA(), maxKeyA(), ChunkVersion()); })
                    .has_value());

    BSONObjBuilder info;
    shardingState.appendInfo(info);
    const BSONObj state = info.obj();
    const BSONObj versions = state.getField("versions").Obj();
    // The version appears as a Timestamp holding the combined number. Finding that of 1|0, and not
    // of the merge's 1|3, shows that the undo brought the old version back.
    EXPECT_EQ(ChunkVersion(1, 0, kEpoch1).combined(), versions.getField(kNs).date().millis) << versions;
    EXPECT_EQ(Timestamp, versions.getField(kNs).type());
}

}  // namespace sharding_state_test
}  // namespace telvo
