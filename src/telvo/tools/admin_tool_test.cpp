#include "telvo/tools/admin_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_hash_table.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// In a child: the check of connection mode (no dbpath) over the directory
// as the storage settings' data path; exits with the check's result, or 3
// when the directory's lock file was made.
void runConnectionModeCheck(const std::string& dbpath) {
    toolGlobalParams.useDirectClient = false;
    storageGlobalParams.dbpath = dbpath;
    upgradeCheckRequested = true;
    AdminTool tool;
    const int result = tool.run();
    std::_Exit(std::filesystem::exists(std::filesystem::path(dbpath) / "telvod.lock") ? 3 : result);
}

// Connection mode reads the data path of the storage settings but does not
// take its lock file, which belongs to whoever opens it directly.
TEST(AdminToolTest, ConnectionModeCheckTakesNoLockFile) {
    unittest::TempDir dir("datadir");
    unittest::makeDataDirectory(dir, {"test.a"});
    // The orderly exit of the run that made the directory leaves an empty
    // lock file; the check must not make another.
    std::filesystem::remove(dir.path() / "telvod.lock");
    EXPECT_EXIT(runConnectionModeCheck(dir.path().string()), ::testing::ExitedWithCode(0), "");
}

// The stored layout of a namespace file node: a hash, the name, the value,
// whose first index slot holds the location of its spec document (the
// offset here, its file number before it).
constexpr std::size_t kStoredNodeSize = 628;
constexpr std::size_t kStoredNodeName = 4;
constexpr std::size_t kFirstSlotSpecOffset = 132 + 192 + 8 + 4;
// A record's header before its document.
constexpr std::size_t kRecordHeaderSize = 16;
// The bytes of a spec document searched for the text to damage.
constexpr std::size_t kSpecBytesSearched = 200;

// In a child: the check of database's collections with its lookups made
// through the listing's copy of the keys and through the file; exits with 0
// when both give the same answer, else names the first difference and
// exits with 1.
void compareLookupRoads(const std::string& dbpath, const std::string& database) {
    storageGlobalParams.dbpath = dbpath;
    if (!currentClient())
        Client::initThread("lookupRoads");
    int result = 0;
    {
        Client::ReadContext context(database, dbpath);
        Database* db = cc().getContext()->db();
        std::vector<std::string> namespaces;
        NamespaceKeys keys;
        db->namespaceIndex().getNamespaces(namespaces, true, &keys);
        AdminTool tool;
        std::vector<UncheckedName> uncheckedThroughCopy;
        std::vector<UncheckedName> uncheckedThroughFile;
        const std::vector<std::string> missingThroughCopy =
            tool.findCollectionsMissingIdIndex(db, namespaces, keys, &uncheckedThroughCopy);
        const std::vector<std::string> missingThroughFile =
            tool.findCollectionsMissingIdIndex(db, namespaces, NamespaceKeys(), &uncheckedThroughFile);
        if (missingThroughCopy != missingThroughFile) {
            std::cerr << "the missing _id indexes differ" << std::endl;
            result = 1;
        }
        for (std::size_t i = 0; i < std::max(uncheckedThroughCopy.size(), uncheckedThroughFile.size()); ++i) {
            const std::string copy = i < uncheckedThroughCopy.size() ? uncheckedNameMessage(uncheckedThroughCopy[i]) : "";
            const std::string file = i < uncheckedThroughFile.size() ? uncheckedNameMessage(uncheckedThroughFile[i]) : "";
            if (copy != file) {
                std::cerr << "through the copy: '" << copy << "'; through the file: '" << file << "'" << std::endl;
                result = 1;
                break;
            }
        }
    }
    std::_Exit(result);
}

// Over generated directories, some of whose collections lack their _id
// index or have a damaged entry (a stored hash that is not the name's, an
// index namespace renamed or freed, a spec location that leads nowhere) or
// _id spec (a key pattern not on _id, a document that fails validation, a
// parent namespace of another collection, a version neither 0 nor 1): the
// check finds the same collections and reports the same failures through
// the copy of the keys as through the file.
TEST(AdminToolTest, LookupsThroughTheListingsCopyOfTheKeysAgreeWithTheFile) {
    std::mt19937 random(20261218);
    const int cases = unittest::differentialCases(3);
    // The specs found and damaged, so that the generator is known to reach
    // them.
    int damagedSpecs = 0;
    for (int c = 0; c < cases; ++c) {
        unittest::TempDir dir("datadir");
        std::vector<std::string> specs;
        const int collections = 20 + static_cast<int>(random() % 20);
        for (int i = 0; i < collections; ++i)
            specs.push_back("test.c" + std::to_string(i) + (random() % 5 == 0 ? ":noid" : ""));
        unittest::makeDataDirectory(dir, specs);

        const std::string nsFile = dir.file("test.ns");
        std::string image = unittest::fileBytes(nsFile);
        std::map<std::string, std::size_t> nodeOf;
        for (std::size_t node = 0; node + kStoredNodeSize <= image.size(); node += kStoredNodeSize) {
            std::int32_t hash;
            std::memcpy(&hash, image.data() + node, sizeof(hash));
            if (hash != 0)
                nodeOf[std::string(image.data() + node + kStoredNodeName)] = node;
        }
        // The data file is changed in place, a byte of a spec at a time.
        std::fstream data(dir.file("test.0"), std::ios::binary | std::ios::in | std::ios::out);
        // Changes the byte at where of the first text in the spec of ns's
        // first slot by change; false when the spec has no such text.
        const auto damageSpec = [&](const std::string& ns, const std::string& text, std::size_t where,
                                    char change) {
            std::int32_t file;
            std::int32_t offset;
            std::memcpy(&file, image.data() + nodeOf[ns] + kFirstSlotSpecOffset - sizeof(file), sizeof(file));
            std::memcpy(&offset, image.data() + nodeOf[ns] + kFirstSlotSpecOffset, sizeof(offset));
            if (file != 0 || offset <= 0)
                return false;
            std::string record(kSpecBytesSearched, '\0');
            data.seekg(offset + static_cast<std::streamoff>(kRecordHeaderSize));
            data.read(record.data(), static_cast<std::streamsize>(record.size()));
            const std::size_t at = record.find(text);
            if (!data || at == std::string::npos)
                return false;
            data.seekp(offset + static_cast<std::streamoff>(kRecordHeaderSize + at + where));
            data.put(change);
            return static_cast<bool>(data.flush());
        };
        std::string damaged;
        for (int i = 0; i < collections; ++i) {
            const std::string ns = "test.c" + std::to_string(i);
            const auto index = nodeOf.find(ns + ".$_id_");
            const int kind = static_cast<int>(random() % 12);
            if (kind == 0) {
                std::int32_t hash;
                std::memcpy(&hash, image.data() + nodeOf[ns], sizeof(hash));
                hash ^= 1;
                std::memcpy(image.data() + nodeOf[ns], &hash, sizeof(hash));
            } else if (kind == 1 && index != nodeOf.end()) {
                image[index->second + kStoredNodeName + ns.size() + 5] = '?';
            } else if (kind == 2 && index != nodeOf.end()) {
                std::memset(image.data() + index->second, 0, sizeof(std::int32_t));
            } else if (kind == 3) {
                const std::int32_t nowhere = 0x7ffffff0;
                std::memcpy(image.data() + nodeOf[ns] + kFirstSlotSpecOffset, &nowhere, sizeof(nowhere));
            } else if (kind >= 4 && kind <= 7) {
                // An int32 named _id, the name's string type byte, the last
                // byte of the ns value, the int32 named v.
                static const std::string kTargets[] = {std::string("\x10_id\0", 5), std::string("\x02name\0", 6),
                                                       ns + std::string(1, '\0'), std::string("\x10v\0", 3)};
                static const std::pair<std::size_t, char> kChanges[] = {{3, 'x'}, {0, '\x7f'}, {0, '~'}, {3, 3}};
                std::pair<std::size_t, char> change = kChanges[kind - 4];
                if (kind == 6)
                    change.first = ns.size() - 1;
                if (!damageSpec(ns, kTargets[kind - 4], change.first, change.second))
                    continue;
                ++damagedSpecs;
            } else {
                continue;
            }
            damaged += " " + ns + ":" + std::to_string(kind);
        }
        data.close();
        {
            std::ofstream out(nsFile, std::ios::binary | std::ios::trunc);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
        }
        EXPECT_EXIT(compareLookupRoads(dir.path().string(), "test"), ::testing::ExitedWithCode(0), "")
            << "damaged:" << damaged;
    }
    EXPECT_GT(damagedSpecs, 0);
}

// The report's lines for what a check found, error lines first, as the
// tool writes them (without dates).
std::vector<std::string> reportOf(const UpgradeCheckFindings& findings) {
    std::vector<std::string> lines;
    for (const UncheckedName& name : findings.unchecked)
        lines.push_back(uncheckedNameMessage(name));
    for (const std::string& line : missingIdIndexReport(findings.missing, findings.unchecked))
        lines.push_back(line);
    return lines;
}

// A clock past any time of a test directory, so that the walk keeps its
// first listing.
std::int64_t farFutureClock() {
    return std::int64_t{1} << 62;
}

// In a child: the check's walk over dbpath made twice, first on the plain
// road (each database opened with a fresh listing of the directory, its
// data files read around as by default), then as the tool makes it (the
// walk's one listing, the data files mapped for random reads); exits with 0
// when both report the same, else shows the first difference and exits
// with 1, or with 2 when the walk did not list exactly once.
void compareListingRoads(const std::string& dbpath) {
    storageGlobalParams.dbpath = dbpath;
    if (!currentClient())
        Client::initThread("listingRoads");
    AdminTool tool;
    storageGlobalParams.randomAccessDataFiles = false;
    const std::vector<std::string> fresh = reportOf(tool.checkDatabases());
    std::vector<std::string> walked;
    int listings = 0;
    {
        storageGlobalParams.randomAccessDataFiles = true;
        const DatabaseNamesWalk walk(dbpath, farFutureClock);
        walked = reportOf(tool.checkDatabases());
        listings = walk.listings();
    }
    for (std::size_t i = 0; i < std::max(fresh.size(), walked.size()); ++i) {
        const std::string freshLine = i < fresh.size() ? fresh[i] : "";
        const std::string walkedLine = i < walked.size() ? walked[i] : "";
        if (freshLine != walkedLine) {
            std::cerr << "fresh listings: '" << freshLine << "'; one listing: '" << walkedLine << "'" << std::endl;
            std::_Exit(1);
        }
    }
    std::_Exit(listings == 1 ? 0 : 2);
}

// Over generated directories of several databases, some lacking _id
// indexes, some with a twin whose name differs only in letter case (which
// neither opens) and some with a namespace file of a damaged length, the
// check reports the same lines when the databases it opens share one
// listing of the directory and their data files are mapped for random
// reads as when each opening lists it and the files are read around.
TEST(AdminToolTest, OneListingForTheWalkReportsWhatAListingPerOpeningDoes) {
    namespace fs = std::filesystem;
    std::mt19937 random(20270102);
    for (int c = 0, cases = unittest::differentialCases(3); c < cases; ++c) {
        unittest::TempDir dir("datadir");
        std::vector<std::string> specs;
        const int databases = 2 + static_cast<int>(random() % 5);
        for (int d = 0; d < databases; ++d) {
            for (int i = 0, collections = 1 + static_cast<int>(random() % 4); i < collections; ++i)
                specs.push_back("db" + std::to_string(d) + ".c" + std::to_string(i) +
                                (random() % 4 == 0 ? ":noid" : ""));
        }
        unittest::makeDataDirectory(dir, specs);
        std::string changes;
        for (int d = 0; d < databases; ++d) {
            const std::string name = "db" + std::to_string(d);
            const int kind = static_cast<int>(random() % 4);
            if (kind == 1) {
                for (const char* suffix : {".ns", ".0"})
                    fs::copy_file(dir.file(name + suffix), dir.file("DB" + std::to_string(d) + suffix));
            } else if (kind == 2) {
                fs::resize_file(dir.file(name + ".ns"), 1000);
            } else {
                continue;
            }
            changes += " " + name + ":" + std::to_string(kind);
        }
        EXPECT_EXIT(compareListingRoads(dir.path().string()), ::testing::ExitedWithCode(0), "")
            << "changes:" << changes;
    }
}

TEST(AdminToolTest, EnsureIdIndexCommands) {
    const std::pair<std::string, std::string> cases[] = {
        {"test.foo", "db.getSiblingDB('test').foo.ensureIndex({_id: 1}, {unique: true});"},
        // Split at the first dot: the rest, dots and all, is the collection.
        {"a.b.c", "db.getSiblingDB('a').b.c.ensureIndex({_id: 1}, {unique: true});"},
        {"admin.system.users",
         "db.getSiblingDB('admin').system.users.ensureIndex({_id: 1}, {unique: true});"},
        // Names the shell cannot take as properties, or that would break out
        // of the string, become escaped literals.
        {"test.my coll",
         "db.getSiblingDB('test').getCollection('my coll').ensureIndex({_id: 1}, {unique: true});"},
        {"test.1st", "db.getSiblingDB('test').getCollection('1st').ensureIndex({_id: 1}, {unique: true});"},
        {"test.a..b", "db.getSiblingDB('test').getCollection('a..b').ensureIndex({_id: 1}, {unique: true});"},
        {"my-db.c", "db.getSiblingDB('my-db').getCollection('c').ensureIndex({_id: 1}, {unique: true});"},
        {"x.');db.dropDatabase();('",
         "db.getSiblingDB('x').getCollection('\\');db.dropDatabase();(\\'')"
         ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.a\\b\nc\x01", "db.getSiblingDB('x').getCollection('a\\\\b\\nc\\x01')"
                          ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.a\xe2\x80\xa8", "db.getSiblingDB('x').getCollection('a\\u2028')"
                            ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.caf\xc3\xa9", "db.getSiblingDB('x').getCollection('caf\xc3\xa9')"
                          ".ensureIndex({_id: 1}, {unique: true});"},
    };
    for (const auto& [ns, command] : cases) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(command, ensureIdIndexCommand(ns));
    }
}

TEST(AdminToolTest, ReportLines) {
    EXPECT_EQ(std::vector<std::string>{"No collections were missing _id indexes."},
              missingIdIndexReport({}));
    const std::vector<std::string> expected = {
        "The following collections were missing _id indexes:",
        "\ttest.foo",
        "\ta.b.c",
        "To create these indexes run the following commands in a telvo shell:",
        "\tdb.getSiblingDB('test').foo.ensureIndex({_id: 1}, {unique: true});",
        "\tdb.getSiblingDB('a').b.c.ensureIndex({_id: 1}, {unique: true});",
    };
    EXPECT_EQ(expected, missingIdIndexReport({"test.foo", "a.b.c"}));
}

// A name cannot forge report lines: control characters and the backslash are
// shown escaped, as in the shell commands; other characters stay as they are.
TEST(AdminToolTest, ListedNamesShowControlCharactersEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"test.a\nb", "\ttest.a\\nb"},
        {"test.a\r\tb\x1b[2J\x7f", "\ttest.a\\r\\tb\\x1b[2J\\x7f"},
        {"test.a\\nb", "\ttest.a\\\\nb"},
        {"test.a\xe2\x80\xa9" "b", "\ttest.a\\u2029b"},
        {"test.it's caf\xc3\xa9", "\ttest.it's caf\xc3\xa9"},
    };
    for (const auto& [ns, listed] : cases) {
        SCOPED_TRACE(ns);
        const std::vector<std::string> lines = missingIdIndexReport({ns});
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ(listed, lines[1]);
    }
}

TEST(AdminToolTest, IncompleteReportSaysSo) {
    const UncheckedName database{"test", true, "broken"};
    const UncheckedName collection{"other.x", false, "broken"};
    const std::pair<std::vector<UncheckedName>, std::string> cases[] = {
        {{database}, "1 database"},
        {{collection, collection}, "2 collections"},
        {{database, collection, database}, "2 databases and 1 collection"},
    };
    for (const auto& [unchecked, what] : cases) {
        SCOPED_TRACE(what);
        const std::vector<std::string> lines = missingIdIndexReport({}, unchecked);
        const std::vector<std::string> expected = {
            "No collections were missing _id indexes.",
            "The check is incomplete: " + what + " could not be checked; the error output names them.",
        };
        EXPECT_EQ(expected, lines);
    }
}

TEST(AdminToolTest, UncheckedNameMessages) {
    EXPECT_EQ("could not check database test: 10079 bad .ns file length",
              uncheckedNameMessage({"test", true, "10079 bad .ns file length"}));
    // One line whatever the name or the reason holds.
    EXPECT_EQ("could not check test.a\\nb: no entry\\nfor it",
              uncheckedNameMessage({"test.a\nb", false, "no entry\nfor it"}));
}

}  // namespace
}  // namespace telvo
