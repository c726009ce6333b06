/*
 * Runs the censoring functions on tables of argument lists and on one built document, comparing
 * whole results so that untouched neighbours are checked along with hidden values. The vector and
 * array forms get largely the same inputs, which shows where they differ: one substitutes a
 * marker, the other overwrites characters in place. The name and switch predicates beneath them
 * are tested directly.
 */
#include "telvo/util/censor_cmdline.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

// An empty value still becomes the marker here, since only the presence of a next argument counts;
// a switch at the end has nothing to replace. Three dashes, different case and the plain name
// password match nothing, so that list comes back unchanged.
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

TEST(CensorCmdlineTest, ArgumentArrayKeepsLengths) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> censored;
    } cases[] = {
        {{"--sslPEMKeyPassword", "secret", "--port", "5"},
         {"--sslPEMKeyPassword", "xxxxxx", "--port", "5"}},
        {{"--ssl.PEMKeyPassword=abc", "--port"}, {"--ssl.PEMKeyPassword=xxx", "--port"}},
        {{"-servicePassword", ""}, {"-servicePassword", ""}},
        {{"--servicePassword"}, {"--servicePassword"}},
        // The value is not itself examined as an option.
        {{"--servicePassword", "--sslPEMKeyPassword", "abc"},
         {"--servicePassword", std::string(sizeof("--sslPEMKeyPassword") - 1, 'x'), "abc"}},
        {{"---servicePassword", "x", "--sslpemkeypassword", "y", "--password", "z", "-p", "w"},
         {"---servicePassword", "x", "--sslpemkeypassword", "y", "--password", "z", "-p", "w"}},
    };
    for (const auto& c : cases) {
        // The argv pointers lead into these strings, so the overwriting happens in storage itself,
        // which must not grow or be reassigned while they are in use.
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(arg.data());
        censorArgvArray(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(c.censored, std::vector<std::string>(argv.begin(), argv.end()));
    }
}

TEST(CensorCmdlineTest, PasswordNamesAndSwitches) {
    for (const char* name : {"servicePassword", "processManagement.windowsService.servicePassword",
                             "sslPEMKeyPassword", "ssl.PEMKeyPassword", "net.ssl.PEMKeyPassword",
                             "sslClusterPassword", "net.ssl.clusterPassword"})
        EXPECT_TRUE(isPasswordOptionName(name)) << name;
    EXPECT_TRUE(isPasswordSwitch("--sslClusterPassword"));
    EXPECT_FALSE(isPasswordOptionName("password"));
    EXPECT_FALSE(isPasswordOptionName("sslpemkeypassword"));
    EXPECT_TRUE(isPasswordSwitch("--sslPEMKeyPassword"));
    EXPECT_TRUE(isPasswordSwitch("-sslPEMKeyPassword"));
    EXPECT_FALSE(isPasswordSwitch("---sslPEMKeyPassword"));
    // Everything after the dashes is compared, so "=x" makes the name differ; the censoring
    // functions cut at '=' before they ask.
    EXPECT_FALSE(isPasswordSwitch("--sslPEMKeyPassword=x"));
    EXPECT_FALSE(isPasswordSwitch("sslPEMKeyPassword"));
    // A lone dash leaves an empty name, which equals no option.
    EXPECT_FALSE(isPasswordSwitch("-"));
}

TEST(CensorCmdlineTest, ParsedOptionsDocument) {
    BSONObjBuilder b;
    {
        BSONObjBuilder ssl(b.subobjStart("ssl"));
        ssl.append("PEMKeyPassword", "secret");
        ssl.append("other", 3);
    }
    // A number under a password name is kept, because only String values are replaced.
    b.append("servicePassword", 7);
    // Elements are looked up under the array's own name, not as sslPEMKeyPassword.0, so both
    // strings are hidden.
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
