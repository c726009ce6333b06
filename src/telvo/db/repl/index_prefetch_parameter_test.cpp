/*
 * Drives the server parameter "replIndexPrefetch" through the global parameter set, first with no
 * replica-set object registered and then with a scoped one. The shown helper reads the value back
 * through append, so each check compares what a user would see with what the setters accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

ServerParameter& indexPrefetch() {
    return *ServerParameterSet::getGlobal()->getMap().at("replIndexPrefetch");
}

std::string shown() {
    BSONObjBuilder b;
    indexPrefetch().append(b, "replIndexPrefetch");
    return b.obj().getField("replIndexPrefetch").str();
}

TEST(ReplIndexPrefetchTest, NeedsAReplicaSetObject) {
    ServerParameter& parameter = indexPrefetch();
    EXPECT_TRUE(parameter.allowedToChangeAtStartup());
    EXPECT_TRUE(parameter.allowedToChangeAtRuntime());
    EXPECT_EQ("uninitialized", shown());
    EXPECT_EQ("replication is not enabled", parameter.setFromString("none").reason());
    EXPECT_EQ("replication is not enabled", parameter.set(fromjson("{v: 'none'}").firstElement()).reason());
}

TEST(ReplIndexPrefetchTest, TakesTheThreeModesByTheirExactNames) {
    unittest::ScopedReplSet replSet;
    EXPECT_EQ("all", shown());
    // The rows run in order on one object, and mode is what append shows afterwards. A refused
    // text must leave the earlier mode in place: "ALL" fails after "_id_only" was taken, so
    // "_id_only" is still shown.
    const struct {
        const char* text;
        const char* error;  // empty: taken
        const char* mode;
    } cases[] = {
        {"none", "", "none"},
        {"_id_only", "", "_id_only"},
        {"ALL", "unrecognized indexPrefetch setting: ALL", "_id_only"},
        {"all", "", "all"},
        {"", "unrecognized indexPrefetch setting: ", "all"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const Status status = indexPrefetch().setFromString(row.text);
        EXPECT_EQ(row.error, status.reason());
        EXPECT_EQ(*row.error == '\0', status.isOK());
        EXPECT_EQ(row.mode, shown());
    }
    EXPECT_TRUE(indexPrefetch().set(fromjson("{v: 'none'}").firstElement()).isOK());
    EXPECT_EQ(0, replSet->indexPrefetchConfig());
    EXPECT_FALSE(indexPrefetch().set(fromjson("{v: 2}").firstElement()).isOK()) << "not a string";
    // 7 lies outside the modes 0 to 2, so append must report "invalid" rather than index the name
    // table with it.
    replSet->setIndexPrefetchConfig(7);
    EXPECT_EQ("invalid", shown());
}

}  // namespace
}  // namespace telvo
