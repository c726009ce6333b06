#include "telvo/util/censor_cmdline.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

TEST(CensorCmdlineTest, ArgumentVector) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> censored;
    } cases[] = {
        {{"--sslPEMKeyPassword", "secret", "--port", "5"},
         {"--sslPEMKeyPassword", "<password>", "--port", "5"}},
        {{"--ssl.PEMKeyPassword=abc"}, {"--ssl.PEMKeyPassword=<password>"}},
        {{"-servicePassword", ""}, {"-servicePassword", "<password>"}},
        {{"--servicePassword"}, {"--servicePassword"}},
        {{"---servicePassword", "x", "--sslpemkeypassword", "y", "--password", "z"},
         {"---servicePassword", "x", "--sslpemkeypassword", "y", "--password", "z"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        censorArgv(&args);
        EXPECT_EQ(c.censored, args);
    }
}

TEST(CensorCmdlineTest, ParsedOptionsDocument) {
    BSONObjBuilder b;
    {
        BSONObjBuilder ssl(b.subobjStart("ssl"));
        ssl.append("PEMKeyPassword", "secret");
        ssl.append("other", 3);
    }
    b.append("servicePassword", 7);
    BSONArrayBuilder list(b.subarrayStart("sslPEMKeyPassword"));
    list.append("a");
    list.append("b");
    list.done();
    BSONObj params = b.obj();
    censorBSONObj(&params);
    EXPECT_EQ("{ ssl: { PEMKeyPassword: \"<password>\", other: 3 }, servicePassword: 7, "
              "sslPEMKeyPassword: [ \"<password>\", \"<password>\" ] }",
              params.toString());
}

}  // namespace
}  // namespace telvo
