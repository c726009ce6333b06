/*
 * Drives the tools' option handling through the admin tool's option section, from argument list to
 * stored records, and checks what lands in the tool and storage records. Most cases go through one
 * helper that resets both records, parses into a local environment and stores from it. The field
 * and BSON-tool cases instead set the process's parsed start-up options in a child process and
 * report through standard error, so the parent's options stay untouched. IPv6 resolution and log
 * severity are process-wide and not reset by the helper, so the tests that change them put them
 * back themselves.
 */
#include "telvo/tools/tool_options.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log_manager.h"
#include "telvo/platform/process_exit.h"
#include "telvo/tools/admin_tool.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/options_parser.h"
#include "telvo/util/options/startup_options.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

namespace moe = optionenvironment;

// Parses the arguments against the admin tool's options and stores them
// into fresh records.
Status parseAndStore(const std::vector<std::string>& args) {
    // Assigning new objects keeps one run's host, port or data path from leaking into the next.
    // The BSON tool record is not reset here.
    toolGlobalParams = ToolGlobalParams();
    storageGlobalParams = StorageGlobalParams();
    moe::OptionSection section;
    EXPECT_TRUE(addAdminToolOptions(&section).isOK());
    moe::Environment environment;
    moe::OptionsParser parser;
    Status parsed = parser.run(section, args, {}, &environment);
    // A parse error returns before anything is stored, so both records keep their defaults. The
    // environment's validate step is not called here, so a value that only validation refuses is
    // not caught by this helper.
    if (!parsed.isOK())
        return parsed;
    return storeToolGeneralOptions(environment, args);
}

// One command line and the connection fields it must produce. The cases fill it by position, so
// the order of the members matters.
struct ConnectionCase {
    std::vector<std::string> args;
    std::string connectionString;
    bool direct;
    bool hostSet;
    bool portSet;
};

TEST(ToolOptionsTest, ConnectionStringFromHostPortAndDbpath) {
    // The port is joined to the host as plain text, even when the host already carries one: "h1:5"
    // with port 7 gives "h1:5:7". A port alone joins the default host, yet hostSet stays false.
    // With a data path the string is "DIRECT", and the given host and port are left marked as not
    // set.
    const ConnectionCase cases[] = {
        {{"prog"}, "127.0.0.1", false, false, false},
        {{"prog", "--host", "h1", "--port", "7"}, "h1:7", false, true, true},
        {{"prog", "--port", "7"}, "127.0.0.1:7", false, false, true},
        {{"prog", "--host", "h1:5", "--port", "7"}, "h1:5:7", false, true, true},
        {{"prog", "-h", "other"}, "other", false, true, false},
        {{"prog", "--dbpath", "/d", "--host", "h", "--port", "3"}, "DIRECT", true, false, false},
    };
    for (const ConnectionCase& c : cases) {
        SCOPED_TRACE(c.connectionString);
        ASSERT_TRUE(parseAndStore(c.args).isOK());
        EXPECT_EQ(c.connectionString, toolGlobalParams.connectionString);
        EXPECT_EQ(c.direct, toolGlobalParams.useDirectClient);
        EXPECT_EQ(c.hostSet, toolGlobalParams.hostSet);
        EXPECT_EQ(c.portSet, toolGlobalParams.portSet);
    }
    ASSERT_TRUE(parseAndStore({"prog", "--dbpath", "/d"}).isOK());
    EXPECT_EQ("/d", toolGlobalParams.dbpath);
}

// The switch turns IPv6 resolution on for the process; without it the
// switch is left as it was.
TEST(ToolOptionsTest, Ipv6SwitchEnablesIPv6Resolution) {
    // Starts from a known off state, since an earlier setting in this process would otherwise
    // decide the first check.
    enableIPv6(false);
    ASSERT_TRUE(parseAndStore({"prog", "--host", "[::1]"}).isOK());
    EXPECT_FALSE(IPv6Enabled());
    ASSERT_TRUE(parseAndStore({"prog", "--ipv6", "--host", "[::1]"}).isOK());
    EXPECT_TRUE(IPv6Enabled());
    enableIPv6(false);
}

TEST(ToolOptionsTest, DefaultsAndNamespace) {
    // With no options the database falls back to "test", while the collection and authentication
    // database stay empty. No data path is given either, so journaling and preallocation are both
    // expected off.
    ASSERT_TRUE(parseAndStore({"prog"}).isOK());
    EXPECT_EQ("test", toolGlobalParams.db);
    EXPECT_EQ("", toolGlobalParams.coll);
    EXPECT_EQ("TELVODB-CR", toolGlobalParams.authenticationMechanism);
    EXPECT_EQ("", toolGlobalParams.authenticationDatabase);
    EXPECT_FALSE(toolGlobalParams.quiet);
    EXPECT_FALSE(storageGlobalParams.dur);
    EXPECT_FALSE(storageGlobalParams.preallocDataFiles);

    // Mixes short names, long names and a value attached with "=", so that each spelling is seen
    // to reach its field.
    ASSERT_TRUE(parseAndStore({"prog", "-d", "sales", "-c", "orders", "-u", "ann", "--quiet",
                               "--authenticationDatabase", "admin2", "--password=s3cret"})
                    .isOK());
    EXPECT_EQ("sales", toolGlobalParams.db);
    EXPECT_EQ("orders", toolGlobalParams.coll);
    EXPECT_EQ("ann", toolGlobalParams.username);
    EXPECT_EQ("admin2", toolGlobalParams.authenticationDatabase);
    EXPECT_EQ("s3cret", toolGlobalParams.password);
    EXPECT_TRUE(toolGlobalParams.quiet);
}

TEST(ToolOptionsTest, BinaryNameIsTheLastSlashComponent) {
    ASSERT_TRUE(parseAndStore({"/usr/local/bin/telvoadmin"}).isOK());
    EXPECT_EQ("telvoadmin", toolGlobalParams.binaryName);
    // There is no '/' in this path, so the whole text is kept as the name.
    ASSERT_TRUE(parseAndStore({"C:\\tools\\telvoadmin.exe"}).isOK());
    EXPECT_EQ("C:\\tools\\telvoadmin.exe", toolGlobalParams.binaryName);

    // Calls the storing step directly with an empty argument list, the one input that has no
    // program name to take. The failure comes back as a status.
    Status empty = storeToolGeneralOptions(moe::Environment(), {});
    EXPECT_EQ(ErrorCode::InternalError, empty.code());
    EXPECT_EQ("Cannot get binary name: argv array is empty", empty.reason());
}

TEST(ToolOptionsTest, DirectoryPerDbAndJournalOnlyWithDbpath) {
    // Both switches parse without error but change nothing, because no data path comes with them.
    ASSERT_TRUE(parseAndStore({"prog", "--directoryperdb", "--journal"}).isOK());
    EXPECT_FALSE(storageGlobalParams.directoryperdb);
    EXPECT_FALSE(storageGlobalParams.dur);

    ASSERT_TRUE(parseAndStore({"prog", "--dbpath", "d", "--directoryperdb"}).isOK());
    EXPECT_TRUE(storageGlobalParams.directoryperdb);
    EXPECT_FALSE(storageGlobalParams.dur);

    ASSERT_TRUE(parseAndStore({"prog", "--dbpath", "d", "--journal"}).isOK());
    EXPECT_TRUE(storageGlobalParams.dur);
    // A later run without the switch turns journaling off again.
    ASSERT_TRUE(parseAndStore({"prog", "--dbpath", "d"}).isOK());
    EXPECT_FALSE(storageGlobalParams.dur);
}

TEST(ToolOptionsTest, VerbosityTakesTheLongestSwitch) {
    logger::MessageLogDomain* global = logger::globalLogDomain();
    // The global log domain outlives the test, so its severity is saved here and restored at the
    // end.
    const logger::LogSeverity before = global->getMinimumLoggedSeverity();
    // Levels are not added up: "--verbose" counts 1 and "-vvvv" counts 4, and the result is 4, not
    // 5.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"prog", "-v"}, 1},
        {{"prog", "--verbose", "-vvvv"}, 4},
        {{"prog", "-vv", "--vvvvvvvvvv"}, 10},
    };
    for (const auto& [args, level] : cases) {
        // Back to the base level before each case, so that a level left by the case before cannot
        // satisfy the check.
        global->setMinimumLoggedSeverity(logger::LogSeverity::Log());
        ASSERT_TRUE(parseAndStore(args).isOK());
        EXPECT_EQ(level, global->getMinimumLoggedSeverity().toInt());
    }
    global->setMinimumLoggedSeverity(before);
}

TEST(ToolOptionsTest, BadValuesAreRefusedByTheParserOrValidation) {
    moe::OptionSection section;
    ASSERT_TRUE(addAdminToolOptions(&section).isOK());
    moe::Environment environment;
    moe::OptionsParser parser;
    // 65536 is one more than the largest port number. The parser accepts it as an integer, and
    // only validate refuses it. An unknown option name, below, already fails in the parser.
    ASSERT_TRUE(parser.run(section, {"prog", "--port", "65536"}, {}, &environment).isOK());
    EXPECT_FALSE(environment.validate().isOK());
    moe::Environment other;
    EXPECT_FALSE(parser.run(section, {"prog", "--nosuch"}, {}, &other).isOK());
}

TEST(ToolOptionsTest, HelpListsNoHiddenSwitches) {
    moe::OptionSection section;
    ASSERT_TRUE(addAdminToolOptions(&section).isOK());
    const std::string help = section.helpString();
    EXPECT_NE(std::string::npos, help.find("--upgradeCheck"));
    EXPECT_NE(std::string::npos, help.find("-v [ --verbose ]"));
    // The repeated forms of the verbosity switch are accepted on the command line but must not
    // show up in the help text.
    EXPECT_EQ(std::string::npos, help.find("--vv"));
    EXPECT_EQ(std::string::npos, help.find(" verbose\n"));
}

TEST(ToolOptionsTest, VersionLine) {
    // The stream parameter lets the line be captured. The expected text is built from
    // releaseVersion, so a new version needs no change here.
    std::ostringstream out;
    printToolVersion(out, {"/opt/x/telvoadmin", "--version"});
    EXPECT_EQ(std::string("telvoadmin version ") + releaseVersion + "\n", out.str());
}

// The field and BSON-tool options read the process's parsed start-up
// options, so each case runs in a child that sets them.
void storeFieldsInChild(const std::string& key, const std::string& value) {
    // Runs only inside the child of an exit test, which compares standard error with a pattern.
    // The status comes first, then "|", then each field in brackets, so that blanks kept in a
    // field are visible.
    moe::parsedStartupOptions.set(key, moe::Value(value));
    Status status = storeToolFieldOptions();
    std::cerr << status.toString() << "|";
    for (const std::string& field : toolGlobalParams.fields)
        std::cerr << "[" << field << "]";
    std::cerr << std::endl;
    platform::quickExit(0);
}

TEST(ToolOptionsTest, FieldListStopsAtTheFirstForeignCharacter) {
    // Blanks and dashes belong to a field and a comma separates fields. The ';' ends the list: "c"
    // is still stored, "d" and "e" are dropped, and the status is still OK.
    EXPECT_EXIT(storeFieldsInChild("fields", "first name,a-b,c;d,e"), ::testing::ExitedWithCode(0),
                "^OK\\|\\[first name\\]\\[a-b\\]\\[c\\]\n");
}

TEST(ToolOptionsTest, FieldFileSkipsBlankLinesAndLeadingBlanks) {
    unittest::TempDir dir("fields");
    const std::string path = dir.file("fields.txt");
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the child reads it. Only leading blanks go: "  alpha " becomes "alpha " with its trailing
    // blank.
    std::ofstream(path) << "  alpha \n\n   \nbeta\n";
    EXPECT_EXIT(storeFieldsInChild("fieldFile", path), ::testing::ExitedWithCode(0),
                "^OK\\|\\[alpha \\]\\[beta\\]\n");
    // The ".*" stands for the temporary directory's path, and nothing after the "|" shows that no
    // field was stored.
    EXPECT_EXIT(storeFieldsInChild("fieldFile", dir.file("missing")), ::testing::ExitedWithCode(0),
                "InternalError file: .*missing doesn't exist\\|\n");
}

void storeBsonOptionsInChild(bool objcheck, bool noobjcheck) {
    // A switch that was not given stays absent instead of being set to false.
    if (objcheck)
        moe::parsedStartupOptions.set("objcheck", moe::Value(true));
    if (noobjcheck)
        moe::parsedStartupOptions.set("noobjcheck", moe::Value(true));
    Status status = storeBsonToolOptions();
    std::cerr << status.toString() << "|" << bsonToolGlobalParams.objcheck << std::endl;
    platform::quickExit(0);
}

TEST(ToolOptionsTest, ObjcheckSwitches) {
    // The digit after "|" is the stored objcheck flag: on by default, off with noobjcheck, and
    // still on when the pair is refused.
    EXPECT_EXIT(storeBsonOptionsInChild(false, false), ::testing::ExitedWithCode(0), "^OK\\|1\n");
    EXPECT_EXIT(storeBsonOptionsInChild(false, true), ::testing::ExitedWithCode(0), "^OK\\|0\n");
    EXPECT_EXIT(storeBsonOptionsInChild(true, true), ::testing::ExitedWithCode(0),
                "^BadValue can't have both --objcheck and --noobjcheck\\|1\n");
}

}  // namespace
}  // namespace telvo
