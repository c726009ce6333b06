/*
 * Checks the tool base class: masking passwords in the argument array, choosing the authentication
 * database, building the namespace, and running a tool in direct mode. The middle two set fields
 * of the global tool options by hand, and a fixture restores them afterwards. The direct-mode case
 * needs a real start-up through Tool::main, so it runs in a child process and reports by exit
 * code.
 */
#include "telvo/tools/tool.h"

#include <cstring>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// Scrubs a copy of the arguments and returns them.
std::vector<std::string> scrubbed(std::vector<std::string> args) {
    // The pointers lead into the strings of args itself, so the masking writes straight into the
    // copy that is returned. Resizing args after this point would leave them dangling.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The list holds the known long option names. With "port" in it, "-port" counts as that option
    // and not as "-p" with the value "ort".
    scrubPasswordArguments(static_cast<int>(argv.size()), argv.data(),
                           {"help", "port", "password", "host"});
    return args;
}

TEST(ToolTest, PasswordIsScrubbedInEveryAcceptedForm) {
    // The mask has one "x" for each character it replaces, so lengths never change. In "-p=secret"
    // everything after "-p" counts as the value, the "=" included, which gives seven.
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

// The smallest concrete tool, used to call the base class's getters. Its run is not called by
// these tests.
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
    // Copied when the fixture is built, before the test body runs, and written back by the
    // destructor even after a failed assertion.
    const ToolGlobalParams _saved = toolGlobalParams;
};

TEST_F(ToolParamsTest, AuthenticationDatabaseFallsBackToDbThenAdmin) {
    toolGlobalParams.authenticationDatabase = "users";
    toolGlobalParams.db = "test";
    EXPECT_EQ("users", tool.getAuthenticationDatabase());
    toolGlobalParams.authenticationDatabase = "";
    EXPECT_EQ("test", tool.getAuthenticationDatabase());
    // Now both names are empty, so the fixed name "admin" is the last resort.
    toolGlobalParams.db = "";
    EXPECT_EQ("admin", tool.getAuthenticationDatabase());
}

TEST_F(ToolParamsTest, NamespaceNeedsACollection) {
    toolGlobalParams.db = "a";
    // A collection name may contain dots; it is joined to the database name unchanged.
    toolGlobalParams.coll = "b.c";
    EXPECT_EQ("a.b.c", tool.getNS());
    toolGlobalParams.coll = "";
    EXPECT_THROW(tool.getNS(), int);
}

// Writes a document through the tool's connection and reads it back: exit
// code 0 when the connection is the in-process client and the document came
// back, 3 otherwise.
class DirectProbeTool : public Tool {
public:
    int run() override {
        DBClientBase& connection = slaveConnection();
        connection.insert("probe.c", BSONObjBuilder().append("_id", 1).append("v", 7).obj());
        const BSONObj back = connection.findOne("probe.c", BSONObjBuilder().append("_id", 1).obj());
        return connection.toString() == "DBDirectClient" && back.getField("v").numberInt() == 7 ? 0 : 3;
    }
    void printHelp(std::ostream&) override {}
};

void runDirectProbe(const std::string& dbpath) {
    std::vector<std::string> args = {"probe", "--dbpath", dbpath};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The array ends with a null pointer as for a C main, while the count passed below leaves it
    // out: three arguments, four entries.
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    DirectProbeTool().main(static_cast<int>(args.size()), argv.data(), envp);
}

// Tool::main ends the process, so it runs in a child.
TEST(ToolTest, DirectModeRunsRequestsThroughTheInProcessClient) {
    unittest::TempDir dir("tooldirect");
    // The directory belongs to the parent and outlives the child. The empty pattern matches
    // whatever the child prints, so the exit code alone decides.
    EXPECT_EXIT(runDirectProbe(dir.path().string()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
