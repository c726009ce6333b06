// The built telvoadmin run as a child process on data directories that the
// project's own code makes (telvo_make_datadir), checked by its standard
// output, standard error and exit code.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/fake_replica_set_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/platform/child_process.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/locked_file.h"
#include "telvo/platform/process_exit.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcessResult;
using unittest::makeDataDirectory;
using unittest::runProgram;
using unittest::runTool;

constexpr const char* kLockHint =
    "\nIf you are running a telvod on the same path you should connect to that instead of "
    "direct data file access\n\n";

// The texts of the dated lines; fails on a line that is not dated.
std::vector<std::string> undatedLines(const std::string& output) {
    static const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} (.*)$)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, dated)) << line;
        lines.push_back(match.size() > 1 ? match[1].str() : line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string fileContents(const std::string& path) {
    int fd = -1;
    std::string text;
    if (platform::openFile(path, platform::FileOpenMode::kReadOnly, &fd) != 0)
        return "<unreadable>";
    char buffer[256];
    std::size_t got = 0;
    for (std::uint64_t offset = 0;
         platform::readAt(fd, offset, buffer, sizeof(buffer), &got) == 0 && got > 0; offset += got)
        text.append(buffer, got);
    platform::closeFile(fd);
    return text;
}

// A finished direct-mode run leaves an empty lock file behind.
void expectOrderlyExit(const unittest::TempDir& dir, const ChildProcessResult& run) {
    EXPECT_NE(std::string::npos, run.standardError.find("dbexit: really exiting now\n"))
        << run.standardError;
    EXPECT_EQ("", fileContents(dir.file("telvod.lock")));
}

TEST(TelvoadminEndToEndTest, ReportsACollectionWithoutIdIndex) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo:noid", "test.bar"});
    const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    const std::vector<std::string> expected = {
        "The following collections were missing _id indexes:",
        "\ttest.foo",
        "To create these indexes run the following commands in a telvo shell:",
        "\tdb.getSiblingDB('test').foo.ensureIndex({_id: 1}, {unique: true});",
    };
    EXPECT_EQ(expected, undatedLines(run.standardOutput));
    expectOrderlyExit(dir, run);
}

// A crafted name can neither change what a command does nor, holding a line
// break, forge report lines: every line stays dated, and the listing shows
// the control characters escaped.
TEST(TelvoadminEndToEndTest, CraftedNamesCannotChangeTheCommandsOrForgeLines) {
    struct Case {
        std::string spec;
        std::size_t line;
        std::string expected;
    };
    const Case cases[] = {
        {"test.x');db.dropDatabase();('x:noid", 3,
         "\tdb.getSiblingDB('test').getCollection('x\\');db.dropDatabase();(\\'x')"
         ".ensureIndex({_id: 1}, {unique: true});"},
        {"test.a\n2020-01-01T00:00:00.000+0000 No collections were missing:noid", 1,
         "\ttest.a\\n2020-01-01T00:00:00.000+0000 No collections were missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        unittest::TempDir dir("datadir");
        makeDataDirectory(dir, {c.spec});
        const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
        EXPECT_EQ(0, run.exitCode) << run.standardError;
        const std::vector<std::string> lines = undatedLines(run.standardOutput);
        ASSERT_EQ(4u, lines.size()) << run.standardOutput;
        EXPECT_EQ(c.expected, lines[c.line]);
    }
}

TEST(TelvoadminEndToEndTest, EmptyDirectoryHasNothingMissing) {
    unittest::TempDir dir("datadir");
    const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_EQ(std::vector<std::string>{"No collections were missing _id indexes."},
              undatedLines(run.standardOutput));
    expectOrderlyExit(dir, run);
}

TEST(TelvoadminEndToEndTest, SystemAndOplogCollectionsAreNotReportedButUsersAre) {
    unittest::TempDir dir("datadir");
    // The database's system.indexes and system.namespaces come with its
    // first collection, without an _id index.
    makeDataDirectory(dir, {"test.a.b:noid", "local.oplog.rs:noid", "test.system.users:noid", "test.plain"});
    const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    const std::vector<std::string> lines = undatedLines(run.standardOutput);
    ASSERT_EQ(6u, lines.size()) << run.standardOutput;
    EXPECT_EQ("The following collections were missing _id indexes:", lines[0]);
    // The order is the namespace file's; compare the two entries as a set.
    std::vector<std::string> listed = {lines[1], lines[2]};
    std::vector<std::string> commands = {lines[4], lines[5]};
    std::sort(listed.begin(), listed.end());
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ((std::vector<std::string>{"\ttest.a.b", "\ttest.system.users"}), listed);
    EXPECT_EQ((std::vector<std::string>{
                  "\tdb.getSiblingDB('test').a.b.ensureIndex({_id: 1}, {unique: true});",
                  "\tdb.getSiblingDB('test').system.users.ensureIndex({_id: 1}, {unique: true});"}),
              commands);
    EXPECT_EQ(std::string::npos, run.standardOutput.find("system.indexes"));
    EXPECT_EQ(std::string::npos, run.standardOutput.find("system.namespaces"));
    EXPECT_EQ(std::string::npos, run.standardOutput.find("oplog"));
}

TEST(TelvoadminEndToEndTest, OneDirectoryPerDatabase) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"sales.orders:noid", "stock.items"}, true);
    const ChildProcessResult run =
        runTool({"--upgradeCheck", "--directoryperdb", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    const std::vector<std::string> lines = undatedLines(run.standardOutput);
    ASSERT_EQ(4u, lines.size()) << run.standardOutput;
    EXPECT_EQ("\tsales.orders", lines[1]);
}

// Without --upgradeCheck there is nothing to report.
TEST(TelvoadminEndToEndTest, RunsWithoutStandardOutput) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo:noid"});
    const ChildProcessResult run = runTool({"--verbose", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_EQ("", run.standardOutput);
    expectOrderlyExit(dir, run);
}

// With --quiet a check with nothing wrong writes nothing at all, not even
// the orderly exit's lines, and still ends as usual.
TEST(TelvoadminEndToEndTest, QuietCheckOfAHealthyDirectoryIsSilent) {
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        unittest::TempDir dir("datadir");
        makeDataDirectory(dir, {"test.foo:noid", "test.bar"});
        std::vector<std::string> args = {"--quiet", "--upgradeCheck", "--dbpath", dir.path().string()};
        if (journal)
            args.push_back("--journal");
        const ChildProcessResult run = runTool(args);
        EXPECT_EQ(0, run.exitCode) << run.standardError;
        EXPECT_EQ("", run.standardOutput);
        EXPECT_EQ("", run.standardError);
        EXPECT_EQ("", fileContents(dir.file("telvod.lock")));
    }
}

// An unclean stop that cannot be mended is refused with the lock file's
// explanation, an error, on standard error; with --quiet nothing else is
// written.
TEST(TelvoadminEndToEndTest, QuietRunOnAnUncleanDirectoryWritesOnlyTheErrors) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo:noid"});
    std::ofstream(dir.file("telvod.lock"), std::ios::binary) << "4242\n";
    const ChildProcessResult run = runTool({"--quiet", "--upgradeCheck", "--dbpath", dir.path().string()});
    EXPECT_EQ(45, run.exitCode);
    EXPECT_EQ("", run.standardOutput);
    static const std::regex onlyTheErrors(
        R"(^\S+ \[tools\] ERROR: \*+ \nUnclean shutdown detected\.\nPlease visit \S+ for recovery )"
        R"(instructions\.\n\*+\n)" +
        std::string(kLockHint) + "$");
    EXPECT_TRUE(std::regex_match(run.standardError, onlyTheErrors)) << run.standardError;
    EXPECT_EQ("4242\n", fileContents(dir.file("telvod.lock")));
}

TEST(TelvoadminEndToEndTest, DirectoryLockedByAnotherProcess) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo:noid"});
    int held = -1;
    ASSERT_EQ(0, platform::openLockedFile(dir.file("telvod.lock"), &held));
    const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
    platform::closeFile(held);
    EXPECT_EQ(45, run.exitCode);
    EXPECT_EQ("", run.standardOutput);
    EXPECT_NE(std::string::npos, run.standardError.find(kLockHint)) << run.standardError;
    EXPECT_EQ(std::string::npos, run.standardError.find("removing fs lock"));
}

// The lines that do not carry a date, in order.
std::vector<std::string> plainLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    static const std::regex dated(R"(^\d{4}-\d\d-\d\dT.*)");
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, dated))
            lines.push_back(line);
    }
    return lines;
}

// A check that cannot look at everything names what it could not check and
// why on standard error, says on standard output that its report is
// incomplete, checks the rest, and ends with code 1 after the orderly exit.
TEST(TelvoadminEndToEndTest, DamagedNamespaceFilesMakeAnIncompleteReport) {
    const std::string damaged =
        "the file is damaged or does not have its original length, so collections may be missing "
        "from this report";
    struct Case {
        const char* name;
        // The new length of test.ns, from its length.
        std::uintmax_t (*cut)(std::uintmax_t length);
        std::vector<std::string> errors;  // "<ns>" stands for the path of test.ns
        std::string incomplete;
    };
    const Case cases[] = {
        // A length the format accepts: the table's node count changes, so
        // the entries in the first half are listed but not found under
        // their names, and those in the second half (the catalog among them)
        // are gone.
        {"half",
         [](std::uintmax_t length) { return length / 2; },
         {"could not check database test: <ns> has no entry for its catalog test.system.namespaces; " +
              damaged,
          "could not check test.a: its entry in <ns> cannot be found under its name; " + damaged,
          "could not check test.b: its entry in <ns> cannot be found under its name; " + damaged,
          "could not check test.c: its entry in <ns> cannot be found under its name; " + damaged,
          "could not check test.d: its entry in <ns> cannot be found under its name; " + damaged,
          "could not check test.e: its entry in <ns> cannot be found under its name; " + damaged},
         "1 database and 5 collections"},
        // A length the format refuses: the database does not open.
        {"junk",
         [](std::uintmax_t) { return std::uintmax_t(4); },
         {"could not check database test: 10079 bad .ns file length, cannot open database"},
         "1 database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unittest::TempDir dir("datadir");
        makeDataDirectory(dir, {"test.a:noid", "test.b:noid", "test.c", "test.d:noid", "test.e", "other.x:noid"});
        const std::string nsFile = dir.file("test.ns");
        fs::resize_file(nsFile, c.cut(fs::file_size(nsFile)));
        std::vector<std::string> errors;
        for (std::string error : c.errors)
            errors.push_back(std::regex_replace(error, std::regex("<ns>"), nsFile));

        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(quiet);
            std::vector<std::string> args = {"--upgradeCheck", "--dbpath", dir.path().string()};
            if (quiet)
                args.push_back("--quiet");
            const ChildProcessResult run = runTool(args);
            EXPECT_EQ(1, run.exitCode) << run.standardError;
            EXPECT_EQ(errors, plainLines(run.standardError));
            EXPECT_EQ("", fileContents(dir.file("telvod.lock")));
            if (quiet) {
                EXPECT_EQ("", run.standardOutput);
                continue;
            }
            const std::vector<std::string> expected = {
                "The following collections were missing _id indexes:",
                "\tother.x",
                "To create these indexes run the following commands in a telvo shell:",
                "\tdb.getSiblingDB('other').x.ensureIndex({_id: 1}, {unique: true});",
                "The check is incomplete: " + c.incomplete +
                    " could not be checked; the error output names them.",
            };
            EXPECT_EQ(expected, undatedLines(run.standardOutput));
        }
    }
}

// The stored layout of a namespace file's nodes: a hash (0 in a free
// node), the name, the value.
constexpr std::size_t kNamespaceNodeSize = 628;
constexpr std::size_t kNamespaceNodeName = 4;

// Writes contents as the whole of the file at path, which is made anew.
void replaceFile(const fs::path& path, const std::string& contents) {
    fs::remove(path);
    int fd = -1;
    ASSERT_EQ(0, platform::openFile(path.string(), platform::FileOpenMode::kWriteOnly, &fd));
    ASSERT_EQ(0, platform::writeAt(fd, 0, contents.data(), contents.size()));
    platform::closeFile(fd);
}

// Frees every used node of the namespace file but the one named keep.
void keepOnlyNamespace(const std::string& nsFile, const std::string& keep) {
    std::string image = fileContents(nsFile);
    for (std::size_t node = 0; node + kNamespaceNodeSize <= image.size(); node += kNamespaceNodeSize) {
        if (image.compare(node + kNamespaceNodeName, keep.size() + 1, keep.c_str(), keep.size() + 1) != 0)
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(node), kNamespaceNodeSize, '\0');
    }
    replaceFile(nsFile, image);
}

// Zero-fills the file over its whole length.
void zeroFill(const std::string& path) {
    const std::uintmax_t length = fs::file_size(path);
    fs::resize_file(path, 0);
    fs::resize_file(path, length);
}

// In a child: opens the database "empty" of the directory for writing,
// which gives it its free list of extents; with freeCollections it also
// drops the collections empty.x and empty.y and gives the extents of its
// catalog collections to the free list, removing their entries, so that
// the namespace file names only the free list and the data files hold only
// free-list extents. Then the orderly exit.
void prepareEmptyDatabase(const unittest::TempDir& dir, bool freeCollections) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = false;
    Client::initThread("emptying");
    lockDataDirectory(false);
    FileAllocator::get()->start();
    {
        Client::WriteContext context("empty.x");
        Database* database = context.ctx().db();
        database->_initForWrites();
        if (freeCollections) {
            for (const char* ns : {"empty.x", "empty.y"})
                ASSERT_TRUE(database->dropCollection(ns).isOK()) << ns;
            NamespaceIndex& namespaces = database->namespaceIndex();
            for (const char* ns : {"empty.system.indexes", "empty.system.namespaces"}) {
                const NamespaceDetails* details = namespaces.details(ns);
                ASSERT_TRUE(details) << ns;
                database->getExtentManager().freeExtents(details->firstExtent(), details->lastExtent());
                namespaces.kill_ns(ns);
            }
        }
    }
    dbexit(0);
}

// A database whose namespace file names no collection, at most its free
// list, is an empty one (its first collection was never made, as after a
// writer stopped between making the file, or the free list, and its first
// commit) while its data files hold no extent outside the free list; when
// they do, the file has lost the collections that own them, and the check
// names it. The check goes on with the other databases either way.
TEST(TelvoadminEndToEndTest, ADatabaseThatNamesNoCollectionIsEmptyUnlessItsFilesHoldExtents) {
    const std::string damaged =
        "the file is damaged or does not have its original length, so collections may be missing "
        "from this report";
    const std::vector<std::string> namespaces = {"other.x:noid", "empty.x:noid", "empty.y"};
    // Made first, so that a child runs no more of the test than this.
    unittest::TempDir withFreeList("datadir");
    makeDataDirectory(withFreeList, namespaces);
    EXPECT_EXIT(prepareEmptyDatabase(withFreeList, false), ::testing::ExitedWithCode(0), "");
    unittest::TempDir freed("datadir");
    makeDataDirectory(freed, namespaces);
    EXPECT_EXIT(prepareEmptyDatabase(freed, true), ::testing::ExitedWithCode(0), "");
    for (const unittest::TempDir* prepared : {&withFreeList, &freed})
        ASSERT_NE(std::string::npos, fileContents(prepared->file("empty.ns")).find("empty.$freelist"));

    struct Case {
        const char* name;
        // The directory the case starts from; null for one made anew.
        const unittest::TempDir* from;
        // Damages the database "empty" of the directory.
        std::function<void(const unittest::TempDir&)> damage;
        // "<ns>" stands for the path of empty.ns, "<0>" for that of empty.0.
        std::vector<std::string> errors;
    };
    const auto zeroFilled = [](const unittest::TempDir& dir) { zeroFill(dir.file("empty.ns")); };
    const auto onlyTheFreeList = [](const unittest::TempDir& dir) {
        keepOnlyNamespace(dir.file("empty.ns"), "empty.$freelist");
    };
    const auto withoutDataFiles = [](auto damage) {
        return [damage](const unittest::TempDir& dir) {
            damage(dir);
            fs::remove(dir.file("empty.0"));
        };
    };
    const std::string extentOutside =
        "could not check database empty: <ns> names no collection, yet the extent at 0:2000 in data file <0> "
        "is not on the free list; " +
        damaged;
    const Case cases[] = {
        {"a zero-filled namespace file without data files", nullptr, withoutDataFiles(zeroFilled), {}},
        {"only the free list, without data files", &withFreeList, withoutDataFiles(onlyTheFreeList), {}},
        {"only the free list, beside data files holding only free-list extents", &freed, nullptr, {}},
        {"a zero-filled namespace file beside a data file of collections", nullptr, zeroFilled, {extentOutside}},
        {"only the free list, beside a data file of collections", &withFreeList, onlyTheFreeList, {extentOutside}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unittest::TempDir dir("datadir");
        if (c.from)
            fs::copy(c.from->path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        else
            makeDataDirectory(dir, namespaces);
        if (c.damage)
            c.damage(dir);
        std::vector<std::string> errors;
        for (const std::string& error : c.errors) {
            errors.push_back(std::regex_replace(std::regex_replace(error, std::regex("<ns>"), dir.file("empty.ns")),
                                                std::regex("<0>"), dir.file("empty.0")));
        }
        const ChildProcessResult run = runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
        EXPECT_EQ(errors.empty() ? 0 : 1, run.exitCode) << run.standardError;
        EXPECT_EQ(errors, plainLines(run.standardError));
        std::vector<std::string> expected = {
            "The following collections were missing _id indexes:",
            "\tother.x",
            "To create these indexes run the following commands in a telvo shell:",
            "\tdb.getSiblingDB('other').x.ensureIndex({_id: 1}, {unique: true});",
        };
        if (!errors.empty())
            expected.push_back(
                "The check is incomplete: 1 database could not be checked; the error output names them.");
        EXPECT_EQ(expected, undatedLines(run.standardOutput));
        expectOrderlyExit(dir, run);
    }
}

TEST(TelvoadminEndToEndTest, PasswordPromptNeedsATerminal) {
    unittest::TempDir dir("datadir");
    const ChildProcessResult run = runTool({"--dbpath", dir.path().string(), "-p"});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_EQ("Enter password: ", run.standardOutput);
    EXPECT_EQ(0u, run.standardError.find("Cannot get console mode ")) << run.standardError;
}

TEST(TelvoadminEndToEndTest, UnreachableServer) {
    const ChildProcessResult run = runTool({"--upgradeCheck", "--host", "127.0.0.1", "--port", "1"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ("", run.standardOutput);
    // The socket's warning line comes first, then the tool's error.
    const std::string& error = run.standardError;
    EXPECT_NE(std::string::npos, error.find("warning: Failed to connect to 127.0.0.1:1, reason: ")) << error;
    EXPECT_NE(std::string::npos, error.find("\ncouldn't connect to [127.0.0.1:1] ")) << error;
}

// Connection mode against a loopback server (the tool asks it nothing
// before its run; a query would get {ismaster: true, ok: 1}), and against the
// same port once the server is gone, which refuses.
TEST(TelvoadminEndToEndTest, ConnectsToAServerAndReportsARefusal) {
    std::string port;
    {
        LoopbackTestServer server([](const LoopbackRequest& r) {
            LoopbackAnswer a;
            if (r.op == dbQuery)
                a.replies.push_back(client_test::commandReply("{ismaster: true, ok: 1}"));
            return a;
        });
        ASSERT_TRUE(server.listening());
        port = std::to_string(server.port());
        const ChildProcessResult run = runTool({"--host", "127.0.0.1", "--port", port});
        EXPECT_EQ(0, run.exitCode) << run.standardError;
        EXPECT_EQ("connected to: 127.0.0.1:" + port + "\n", run.standardOutput);
        EXPECT_EQ("", run.standardError);
        EXPECT_TRUE(server.waitForConnections(1));
    }
    const ChildProcessResult refused = runTool({"--host", "127.0.0.1", "--port", port});
    EXPECT_EQ(255, refused.exitCode);
    EXPECT_EQ("", refused.standardOutput);
    const std::string where = "127.0.0.1:" + port;
    const std::string error = "\ncouldn't connect to [" + where + "] couldn't connect to server " + where +
                              " (127.0.0.1), connection attempt failed\n";
    ASSERT_GE(refused.standardError.size(), error.size());
    EXPECT_EQ(error, refused.standardError.substr(refused.standardError.size() - error.size()));
}

// A replica-set address: the tool reaches the set through its members'
// ismaster answers and names the address as given.
TEST(TelvoadminEndToEndTest, ConnectsToAReplicaSetAddress) {
    client_test::FakeReplicaSet set(2, "rs");
    const ChildProcessResult run = runTool({"--host", set.connectionText()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_EQ("connected to: " + set.connectionText() + "\n", run.standardOutput);
    EXPECT_GT(set.server(0).requestCount() + set.server(1).requestCount(), 0u);

    // A set whose members name another set is not reached.
    client_test::FakeReplicaSet other(1, "rs");
    const std::string wrongName = set.name() + "x/" + other.server(0).hostText();
    const ChildProcessResult refused = runTool({"--host", wrongName});
    EXPECT_EQ(255, refused.exitCode);
    EXPECT_NE(std::string::npos,
              refused.standardError.find("couldn't connect to [" + wrongName + "] connect failed to replica set " +
                                         wrongName))
        << refused.standardError;
}

TEST(TelvoadminEndToEndTest, AnInvalidHostTextEndsTheRun) {
    const ChildProcessResult run = runTool({"--host", "a,b,c,d", "--port", "5"});
    EXPECT_EQ(255, run.exitCode);
    EXPECT_EQ("", run.standardOutput);
    EXPECT_EQ(0u, run.standardError.find("invalid hostname [a,b,c,d:5] invalid hostname [a,b,c,d:5]\n"))
        << run.standardError;
}

// A host or port that cannot be parsed or dialled, however it fails, ends
// with the tool's own message and its failure code, never with an abort.
TEST(TelvoadminEndToEndTest, MalformedHostsEndWithTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string badPort = "13095 HostAndPort: bad port #\n";
    const std::string emptyHost = "13110 HostAndPort: host is empty\n";
    const Case cases[] = {
        {{"--port", "0"}, "invalid hostname [127.0.0.1:0] " + badPort},
        {{"--host", "127.0.0.1:70000"}, "invalid hostname [127.0.0.1:70000] " + badPort},
        {{"--host", "rs0/"}, "invalid hostname [rs0/] " + emptyHost},
        {{"--host", "a,,b"}, "invalid hostname [a,,b] " + emptyHost},
        {{"--host", "/tmp/x.sock"},
         "couldn't connect to [/tmp/x.sock] 13080 no unix socket support in this build\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.push_back("--upgradeCheck");
        const ChildProcessResult run = runTool(args);
        EXPECT_EQ(255, run.exitCode) << run.standardError;
        EXPECT_EQ("", run.standardOutput);
        ASSERT_GE(run.standardError.size(), c.error.size()) << run.standardError;
        EXPECT_EQ(c.error, run.standardError.substr(run.standardError.size() - c.error.size()))
            << run.standardError;
    }
}

// A socket listening on ::1 at a port the system chose; -1 where ::1 cannot
// be bound.
int listenOnIPv6Loopback(int* port) {
    const int fd = platform::createSocket(AF_INET6);
    if (fd < 0)
        return -1;
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    if (platform::bindSocket(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0 ||
        platform::listenSocket(fd, 4) != 0) {
        platform::closeSocket(fd);
        return -1;
    }
    *port = static_cast<int>(getLocalAddrForBoundSocketFd(fd).getPort());
    return fd;
}

// With --ipv6 a bracketed IPv6 host resolves and is reached (the tool asks
// the server nothing before its run, so a listening socket is enough);
// without it the same host does not resolve.
TEST(TelvoadminEndToEndTest, Ipv6SwitchReachesABracketedHost) {
    int port = 0;
    const int fd = listenOnIPv6Loopback(&port);
    if (fd < 0)
        GTEST_SKIP() << "::1 cannot be bound here";
    const std::string where = "[::1]:" + std::to_string(port);
    for (const std::vector<std::string>& host :
         {std::vector<std::string>{"--host", "[::1]", "--port", std::to_string(port)},
          std::vector<std::string>{"--host", where}}) {
        std::vector<std::string> args = host;
        args.push_back("--ipv6");
        const ChildProcessResult run = runTool(args);
        EXPECT_EQ(0, run.exitCode) << run.standardError;
        EXPECT_EQ("connected to: " + where + "\n", run.standardOutput);
        EXPECT_EQ("", run.standardError);
    }
    const ChildProcessResult withoutSwitch = runTool({"--host", where});
    EXPECT_EQ(255, withoutSwitch.exitCode);
    EXPECT_NE(std::string::npos, withoutSwitch.standardError.find("couldn't connect to [" + where + "] "))
        << withoutSwitch.standardError;
    platform::closeSocket(fd);
}

TEST(TelvoadminEndToEndTest, HelpAndVersion) {
    const ChildProcessResult help = runTool({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_EQ(0u, help.standardOutput.find("Usage: telvoadmin [--upgradeCheck] [--help]\n"));
    EXPECT_NE(std::string::npos, help.standardOutput.find("--upgradeCheck"));
    EXPECT_NE(std::string::npos, help.standardOutput.find("--dbpath arg"));
    EXPECT_EQ(std::string::npos, help.standardOutput.find("--vv"));
    EXPECT_EQ("", help.standardError);

    for (const auto& args : {std::vector<std::string>{"--version"},
                             std::vector<std::string>{"--version", "--help"}}) {
        const ChildProcessResult version = runTool(args);
        EXPECT_EQ(0, version.exitCode);
        EXPECT_EQ(std::string("telvoadmin version ") + releaseVersion + "\n", version.standardOutput);
    }
}

TEST(TelvoadminEndToEndTest, BadOptions) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstErrorText;
    };
    const Case cases[] = {
        {{"--nosuchoption"}, 2, "Error parsing command line: unrecognised option '--nosuchoption'"},
        {{"--port", "70000"}, 1, "Failed global initialization: BadValue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ChildProcessResult run = runTool(c.args);
        EXPECT_EQ(c.exitCode, run.exitCode);
        EXPECT_EQ("", run.standardOutput);
        EXPECT_EQ(0u, run.standardError.find(c.firstErrorText)) << run.standardError;
    }
    const ChildProcessResult bad = runTool({"--nosuchoption"});
    EXPECT_NE(std::string::npos,
              bad.standardError.find(std::string("try '") + TELVOADMIN_PATH +
                                     " --help' for more information\n"));
}

// ---- journaling ----

// The exit code of a child that ended abruptly, as a crash would.
constexpr int kAbruptEnd = 17;
constexpr int kDocumentsMadeByTheTool = 3;
constexpr int kJournaledDocuments = 40;

// In a child: opens the directory as the tool does with --journal, which
// replays whatever journal is there.
void openJournaled(const unittest::TempDir& dir) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    Client::initThread("journaltest");
    lockDataDirectory(false);
    FileAllocator::get()->start();
    dur::startup();
}

// Inserts documents into ns, creating it (without an _id index) when needed.
void insertDocuments(const std::string& ns, int count) {
    Client::WriteContext context(ns);
    Database* database = context.ctx().db();
    Collection* collection = database->getCollection(ns);
    if (!collection) {
        const BSONObj options = BSONObjBuilder().appendBool("autoIndexId", false).obj();
        collection = database->createCollection(ns, false, &options);
    }
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder document;
        document.append("_id", 1000 + i);
        document.append("text", std::string(200, 'j'));
        ASSERT_TRUE(collection->insertDocument(document.obj(), false).isOK());
    }
}

long long countDocuments(const std::string& ns) {
    Client::ReadContext context(ns);
    Collection* collection = context.ctx().db()->getCollection(ns);
    return collection ? collection->numRecords() : -1;
}

// In a child: journaled writes, a group commit of the journal thread, and an
// end without the orderly exit: the journal is all that is sure to hold them.
void writeAndEndAbruptly(const unittest::TempDir& dir) {
    openJournaled(dir);
    insertDocuments("test.foo", kJournaledDocuments);
    insertDocuments("test.fresh", kJournaledDocuments);
    // A new database: its files are created through the journal too.
    insertDocuments("other.docs", kJournaledDocuments);
    dur::instance().awaitCommit();
    platform::quickExit(kAbruptEnd);
}

// In a child: counts after the replay, then the orderly exit (code 0 when the
// counts are as expected).
void reopenAndCount(const unittest::TempDir& dir, long long foo, long long fresh) {
    openJournaled(dir);
    const bool asExpected = countDocuments("test.foo") == foo && countDocuments("test.fresh") == fresh &&
                            countDocuments("other.docs") == fresh;
    dbexit(asExpected ? 0 : 1);
}

std::vector<std::string> journalFileNames(const unittest::TempDir& dir) {
    std::vector<std::string> names;
    const fs::path journal = dir.path() / "journal";
    if (!fs::exists(journal))
        return names;
    for (const auto& entry : fs::directory_iterator(journal)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("j._") || name == "lsn")
            names.push_back(name);
    }
    return names;
}

// The data files as the orderly exit of telvo_make_datadir left them.
std::vector<std::pair<fs::path, std::string>> snapshotDataFiles(const unittest::TempDir& dir) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.is_regular_file() && entry.path().filename() != "telvod.lock")
            files.emplace_back(entry.path(), fileContents(entry.path().string()));
    }
    return files;
}

// Puts the data files back as they were before the journaled run, as if the
// system had lost every data-file write that the journal holds, and removes
// files created since.
void loseDataFileWrites(const unittest::TempDir& dir,
                        const std::vector<std::pair<fs::path, std::string>>& before) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const bool old = std::any_of(before.begin(), before.end(),
                                     [&](const auto& file) { return file.first == entry.path(); });
        if (entry.is_regular_file() && !old && entry.path().filename() != "telvod.lock")
            fs::remove(entry.path());
    }
    for (const auto& [path, contents] : before)
        replaceFile(path, contents);
}

// A data directory whose last journaled run ended abruptly and whose data
// files lost that run's writes: only a replay of the journal brings them back.
void makeCrashedDirectory(const unittest::TempDir& dir) {
    makeDataDirectory(dir, {"test.foo:noid"});
    const auto before = snapshotDataFiles(dir);
    EXPECT_EXIT(writeAndEndAbruptly(dir), ::testing::ExitedWithCode(kAbruptEnd), "");
    ASSERT_FALSE(journalFileNames(dir).empty());
    ASSERT_NE("", fileContents(dir.file("telvod.lock")));
    loseDataFileWrites(dir, before);
}

TEST(TelvoadminJournalTest, ReplayRestoresWritesOfAnAbruptEnd) {
    unittest::TempDir dir("datadir");
    makeCrashedDirectory(dir);
    EXPECT_EXIT(reopenAndCount(dir, kDocumentsMadeByTheTool + kJournaledDocuments, kJournaledDocuments),
                ::testing::ExitedWithCode(0), "");
    // The orderly exit leaves nothing to replay.
    EXPECT_EQ(std::vector<std::string>{}, journalFileNames(dir));
    EXPECT_EQ("", fileContents(dir.file("telvod.lock")));
    EXPECT_EXIT(reopenAndCount(dir, kDocumentsMadeByTheTool + kJournaledDocuments, kJournaledDocuments),
                ::testing::ExitedWithCode(0), "");
}

TEST(TelvoadminJournalTest, ToolWithJournalReplaysAndEndsClean) {
    unittest::TempDir dir("datadir");
    makeCrashedDirectory(dir);
    const ChildProcessResult run =
        runTool({"--upgradeCheck", "--journal", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    const std::vector<std::string> lines = undatedLines(run.standardOutput);
    ASSERT_EQ(8u, lines.size()) << run.standardOutput;
    // test.fresh and other.docs exist only in the journal.
    std::vector<std::string> listed = {lines[1], lines[2], lines[3]};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"\tother.docs", "\ttest.foo", "\ttest.fresh"}), listed);
    EXPECT_NE(std::string::npos, run.standardError.find("shutdown: final commit...")) << run.standardError;
    expectOrderlyExit(dir, run);
    EXPECT_EQ(std::vector<std::string>{}, journalFileNames(dir));
}

// A journal that cannot be replayed ends the tool with a clear error and
// code -1, not a crash, and is kept, with the lock file, for the next start.
TEST(TelvoadminJournalTest, AJournalThatCannotBeReplayedIsKept) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo"});
    fs::create_directories(dir.path() / "journal");
    const std::string garbage(8192, 'g');
    std::ofstream((dir.path() / "journal" / "j._0").string(), std::ios::binary) << garbage;
    const ChildProcessResult run =
        runTool({"--upgradeCheck", "--journal", "--dbpath", dir.path().string()});
    EXPECT_EQ(255, run.exitCode) << run.standardError;
    EXPECT_NE(std::string::npos, run.standardError.find("assertion: 13537")) << run.standardError;
    EXPECT_EQ(std::vector<std::string>{"j._0"}, journalFileNames(dir));
    EXPECT_EQ(garbage, fileContents((dir.path() / "journal" / "j._0").string()));
}

TEST(TelvoadminJournalTest, ToolWithJournalOnACleanDirectory) {
    unittest::TempDir dir("datadir");
    makeDataDirectory(dir, {"test.foo:noid"});
    const ChildProcessResult run =
        runTool({"--upgradeCheck", "--journal", "--dbpath", dir.path().string()});
    EXPECT_EQ(0, run.exitCode) << run.standardError;
    EXPECT_EQ(4u, undatedLines(run.standardOutput).size()) << run.standardOutput;
    expectOrderlyExit(dir, run);
    EXPECT_TRUE(fs::is_directory(dir.path() / "journal"));
    EXPECT_EQ(std::vector<std::string>{}, journalFileNames(dir));
    // Without --journal the tool still neither makes nor needs a journal.
    unittest::TempDir plain("datadir");
    makeDataDirectory(plain, {"test.foo"});
    const ChildProcessResult unjournaled = runTool({"--upgradeCheck", "--dbpath", plain.path().string()});
    EXPECT_EQ(0, unjournaled.exitCode) << unjournaled.standardError;
    EXPECT_FALSE(fs::exists(plain.path() / "journal"));
    EXPECT_EQ(std::string::npos, unjournaled.standardError.find("final commit"));
}

}  // namespace
}  // namespace telvo
