#include "telvo/tools/tool.h"

#include <cstring>

#include <gtest/gtest.h>

#include "telvo/tools/tool_options.h"

namespace telvo {
namespace {

// Scrubs a copy of the arguments and returns them.
std::vector<std::string> scrubbed(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    scrubPasswordArguments(static_cast<int>(argv.size()), argv.data(),
                           {"help", "port", "password", "host"});
    return args;
}

TEST(ToolTest, PasswordIsScrubbedInEveryAcceptedForm) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"t", "-p", "secret", "--db", "x"}, {"t", "-p", "xxxxxx", "--db", "x"}},
        {{"t", "--password", "pw"}, {"t", "--password", "xx"}},
        {{"t", "-password", "pw"}, {"t", "-password", "xx"}},
        {{"t", "--password=secret"}, {"t", "--password=xxxxxx"}},
        {{"t", "-password=secret"}, {"t", "-password=xxxxxx"}},
        {{"t", "-psecret"}, {"t", "-pxxxxxx"}},
        {{"t", "-p=secret"}, {"t", "-pxxxxxxx"}},
        // Long options written with one dash are not passwords.
        {{"t", "-port", "27017"}, {"t", "-port", "27017"}},
        {{"t", "-port=27017"}, {"t", "-port=27017"}},
        // Nothing follows a last "-p".
        {{"t", "--db", "-p"}, {"t", "--db", "-p"}},
        {{"t", "--dbpath", "p"}, {"t", "--dbpath", "p"}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.back());
        EXPECT_EQ(out, scrubbed(in));
    }
}

class ProbeTool : public Tool {
public:
    int run() override {
        return 0;
    }
    void printHelp(std::ostream&) override {}
};

// Restores the stored options that a test changes.
class ToolParamsTest : public ::testing::Test {
protected:
    ~ToolParamsTest() override {
        toolGlobalParams = _saved;
    }
    ProbeTool tool;

private:
    const ToolGlobalParams _saved = toolGlobalParams;
};

TEST_F(ToolParamsTest, AuthenticationDatabaseFallsBackToDbThenAdmin) {
    toolGlobalParams.authenticationDatabase = "users";
    toolGlobalParams.db = "test";
    EXPECT_EQ("users", tool.getAuthenticationDatabase());
    toolGlobalParams.authenticationDatabase = "";
    EXPECT_EQ("test", tool.getAuthenticationDatabase());
    toolGlobalParams.db = "";
    EXPECT_EQ("admin", tool.getAuthenticationDatabase());
}

TEST_F(ToolParamsTest, NamespaceNeedsACollection) {
    toolGlobalParams.db = "a";
    toolGlobalParams.coll = "b.c";
    EXPECT_EQ("a.b.c", tool.getNS());
    toolGlobalParams.coll = "";
    EXPECT_THROW(tool.getNS(), int);
}

}  // namespace
}  // namespace telvo
