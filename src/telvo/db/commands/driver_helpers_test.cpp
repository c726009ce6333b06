#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/oid.h"
#include "telvo/db/commands/command_test_fixture.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, DriverOIDTestEchoesAnObjectIdWithItsText) {
    const OID oid("0123456789abcdefABCDEF01");
    BSONObjBuilder request;
    request.appendOID("driverOIDTest", &oid);
    const BSONObj reply = run(request.obj());
    BSONObjIterator fields(reply);
    const BSONElement echoed = fields.next();
    EXPECT_EQ("oid", std::string(echoed.fieldName()));
    EXPECT_EQ(oid, echoed.oid());
    const BSONElement text = fields.next();
    EXPECT_EQ("str", std::string(text.fieldName()));
    EXPECT_EQ("0123456789abcdefabcdef01", text.str());
    EXPECT_EQ("ok", std::string(fields.next().fieldName()));
    EXPECT_EQ(1, reply.getField("ok").numberDouble());

    const BSONObj refused = run("{driverOIDTest: 1}");
    EXPECT_EQ(0, refused.getField("ok").numberDouble());
    EXPECT_EQ("not oid", refused.getField("errmsg").str());
}

}  // namespace
}  // namespace telvo
