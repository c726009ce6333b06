#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/tools/test_server_child_test_support.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::TestServer;

// A server without the script engine: eval over the wire answers that
// server-side execution is disabled, and the server goes on.
TEST(EvalEndToEndTest, ServerSideExecutionIsDisabledOverTheWire) {
    unittest::TempDir dir("eval");
    TestServer server(dir.path() / "data", {"--noscripting"});
    DBClientConnection connection;
    std::string errmsg;
    ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", server.port()), errmsg)) << errmsg;
    for (const char* request : {"{eval: 'function () { return 1; }'}", "{$eval: 'function () { while (true) {} }'}",
                                "{eval: 'function () { return 1; }', nolock: true}"}) {
        BSONObj reply;
        EXPECT_FALSE(connection.runCommand("test", fromjson(request), reply)) << request;
        EXPECT_EQ("db side execution is disabled", reply.getField("errmsg").str()) << request << " -> " << reply;
    }
    BSONObj refused;
    connection.runCommand("test", fromjson("{eval: 5}"), refused);
    EXPECT_EQ(10046, refused.getField("code").numberInt()) << refused;
    BSONObj oid;
    EXPECT_TRUE(connection.runCommand("test", fromjson("{driverOIDTest: ObjectId('0123456789abcdef01234567')}"), oid))
        << oid;
    EXPECT_EQ("0123456789abcdef01234567", oid.getField("str").str());
    EXPECT_EQ(0, server.stop()) << server.log();
}

}  // namespace
}  // namespace telvo
