#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"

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

}  // namespace
}  // namespace telvo
