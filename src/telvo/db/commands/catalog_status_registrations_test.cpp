#include <gtest/gtest.h>

#include "telvo/db/commands/server_status_test_support.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, CursorStatisticsAnswerThroughTheCommandTheSectionAndTheMetrics) {
    const BSONObj info = run("{cursorInfo: 1}");
    EXPECT_EQ(1.0, info.getField("ok").numberDouble());
    EXPECT_EQ("deprecated, use server status metrics", info.getField("note").str());
    EXPECT_EQ(info.getField("totalOpen").numberLong(), info.getField("clientCursors_size").numberLong());
    const BSONObj status = run("{serverStatus: 1}");
    EXPECT_TRUE(status.getField("cursors").embeddedObject().hasFieldNamed("totalOpen"));
    const BSONObj cursor = status.getField("metrics").embeddedObject().getField("cursor").embeddedObject();
    EXPECT_EQ("timedOut", std::string(cursor.firstElement().fieldName()));
    EXPECT_EQ(NumberLong, cursor.getField("open").embeddedObject().getField("total").type());
}

TEST_F(CommandTest, TheTextCommandSearchesThroughTheTextSearch) {
    const BSONObj noSearch = run("{text: 'c'}");
    EXPECT_EQ(0.0, noSearch.getField("ok").numberDouble());
    EXPECT_EQ("no search specified", noSearch.getField("errmsg").str());
    const BSONObj listed = run("{listCommands: 1}");
    const BSONObj text = listed.getField("commands").embeddedObject().getField("text").embeddedObject();
    EXPECT_TRUE(text.getField("slaveOverrideOk").boolean());
}

TEST_F(CommandTest, GeoSearchFindsNearbyDocumentsOfOneKindThroughTheHaystackIndex) {
    unittest::registerWriteCommandsOnce();
    const BSONObj noIndex = run("{geoSearch: 'places', near: [0, 0], maxDistance: 5, search: {type: 'cafe'}}");
    EXPECT_EQ(0.0, noIndex.getField("ok").numberDouble()) << noIndex.toString();
    EXPECT_EQ("can't find ns", noIndex.getField("errmsg").str());

    run("{insert: 'system.indexes', documents: [{ns: 'test.places', key: {pos: 'geoHaystack', type: 1}, "
        "name: 'hay', bucketSize: 1}]}");
    run("{insert: 'places', documents: [{_id: 1, pos: [1, 1], type: 'cafe'}, {_id: 2, pos: [1, 2], type: 'bar'}, "
        "{_id: 3, pos: [40, 40], type: 'cafe'}]}");
    const BSONObj reply = run("{geoSearch: 'places', near: [0, 0], maxDistance: 5, search: {type: 'cafe'}}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    const BSONObj results = reply.getObjectField("results");
    ASSERT_EQ(1, results.nFields()) << reply.toString();
    EXPECT_EQ(1, results.firstElement().embeddedObject().getField("_id").numberInt());
    EXPECT_TRUE(reply.hasFieldNamed("stats"));

    Command* const command = Command::findCommand("geoSearch");
    ASSERT_NE(nullptr, command);
    EXPECT_EQ(-1, command->lockType());
    EXPECT_TRUE(command->slaveOk());
    EXPECT_TRUE(command->slaveOverrideOk());
    const std::vector<Privilege> privileges =
        unittest::requiredPrivileges("geoSearch", "test", "{geoSearch: 'places'}");
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getResourcePattern().isExactNamespacePattern());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::find));
}

}  // namespace
}  // namespace telvo
