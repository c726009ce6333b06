/*
 * Checks the manager in place when none has been installed, passing null connections, which the
 * default bodies never touch.
 */
#include "telvo/s/routing/version_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"

namespace telvo {
namespace {

// The manager of a process that registers none switches versioning off.
TEST(VersionManagerTest, TheDefaultManagerVersionsNothingAndFindsEveryNamespace) {
    VersionManager& versions = versionManager();
    EXPECT_FALSE(versions.isVersionableCB(nullptr));
    const BSONObj before = fromjson("{kept: 1}");
    // Starts with a recognisable document, so that an unchanged value shows the refused call left
    // result alone.
    BSONObj result = before;
    EXPECT_FALSE(versions.initConnectionCB(nullptr, result));
    EXPECT_TRUE(result.binaryEqual(before));
    versions.resetShardVersionCB(nullptr);
    // Even the empty namespace counts as found.
    for (const std::string ns : {"", "test", "test.foo"}) {
        EXPECT_TRUE(versions.refreshNamespaceCB(ns)) << ns;
        for (const bool authoritative : {false, true}) {
            for (const int tryNumber : {0, 1, 5}) {
                // The casts spell out which overload is meant: first the one that takes a
                // namespace, then the one for a ShardConnection.
                EXPECT_FALSE(versions.checkShardVersionCB(static_cast<DBClientBase*>(nullptr), ns, authoritative,
                                                          tryNumber));
                EXPECT_FALSE(versions.checkShardVersionCB(static_cast<ShardConnection*>(nullptr), authoritative,
                                                          tryNumber));
            }
        }
    }
}

}  // namespace
}  // namespace telvo
