#include "telvo/db/storage/database_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/directory_stamp.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

struct Layout {
    bool directoryPerDB;
    std::vector<std::string> files;  // relative paths; a trailing '/' makes a directory
    std::vector<std::string> expected;
};

class DatabaseNamesTest : public ::testing::TestWithParam<Layout> {};

TEST_P(DatabaseNamesTest, FindsDatabasesByTheirNamespaceFiles) {
    const Layout& layout = GetParam();
    unittest::TempDir dir("names");
    for (const std::string& f : layout.files) {
        const auto p = dir.path() / f;
        if (f.back() == '/') {
            std::filesystem::create_directories(p);
        } else {
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << "";
        }
    }
    const bool saved = storageGlobalParams.directoryperdb;
    storageGlobalParams.directoryperdb = layout.directoryPerDB;
    std::vector<std::string> names;
    collectDatabaseNames(names, dir.path().string());
    storageGlobalParams.directoryperdb = saved;

    // The listing's order is the file system's.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, layout.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts,
    DatabaseNamesTest,
    ::testing::Values(
        Layout{false, {"a.ns", "a.0", "b.ns", ".ns", "journal/", "telvod.lock", "c.NS"}, {"a", "b"}},
        Layout{false, {}, {}},
        Layout{true, {"x/x.ns", "x/x.0", "y/y.0", "z/"}, {"x"}},
        Layout{true, {"a.ns"}, {}}));

TEST(DatabaseNames, AppendsToWhatTheListHolds) {
    unittest::TempDir dir("append");
    std::ofstream(dir.path() / "q.ns") << "";
    std::vector<std::string> names{"earlier"};
    collectDatabaseNames(names, dir.path().string());
    EXPECT_EQ(names, (std::vector<std::string>{"earlier", "q"}));
}

TEST(DatabaseNames, MissingDirectoryThrowsAFileSystemError) {
    std::vector<std::string> names;
    EXPECT_THROW(collectDatabaseNames(names, "/nonexistent/telvo/dir"), std::filesystem::filesystem_error);
}

// The clock of the walks below: far past any time the test directories
// carry, so that every listing may be kept, unless a test sets it.
constexpr std::int64_t kFarFuture = std::int64_t{1} << 62;
std::int64_t testClockNanos = kFarFuture;

std::int64_t testClock() {
    return testClockNanos;
}

constexpr std::int64_t kSecond = 1'000'000'000;

// A fresh listing's answer: the names, or the error code of the failure.
struct Answer {
    std::vector<std::string> names;
    std::error_code error;
    bool operator==(const Answer&) const = default;
};

Answer answerOf(const std::string& directory) {
    Answer answer;
    try {
        collectDatabaseNames(answer.names, directory);
    } catch (const std::filesystem::filesystem_error& e) {
        answer.error = e.code();
    }
    return answer;
}

std::string shown(const Answer& answer) {
    std::string text = answer.error ? "error " + answer.error.message() + ":" : "";
    for (const std::string& name : answer.names)
        text += " " + name;
    return text;
}

// Over generated directories changed between listings in every way a
// directory can change (entries made, removed and renamed, the directory
// removed, made again, or replaced by a file), the walk answers every
// listing as a fresh listing does, and lists again only after a change.
// Each change sets the directory's contents time to one of its own, so that
// the kept stamp cannot match after it whatever the file system's
// granularity; the walk's own guard against changes within one tick is the
// next test's.
TEST(DatabaseNamesWalkTest, AnswersEveryListingAsAFreshListingDoes) {
    namespace fs = std::filesystem;
    std::mt19937 random(20270101);
    const char* const kNames[] = {"a", "A", "b", "db1", "DB1", "x.y", ""};
    const char* const kSuffixes[] = {".ns", ".0", ".NS", "", ".ns.tmp"};
    const auto randomName = [&] {
        const std::string name =
            std::string(kNames[random() % std::size(kNames)]) + kSuffixes[random() % std::size(kSuffixes)];
        return name.empty() ? std::string("z") : name;
    };
    int listingsKept = 0;
    for (int c = 0, cases = unittest::differentialCases(20); c < cases; ++c) {
        unittest::TempDir parent("walk");
        const fs::path dir = parent.path() / "data";
        fs::create_directory(dir);
        for (int i = 0, files = static_cast<int>(random() % 8); i < files; ++i)
            std::ofstream(dir / (randomName() + std::to_string(i))) << "";
        // A day ago, and a second later for each change.
        const fs::file_time_type changedBefore = fs::file_time_type::clock::now() - std::chrono::hours(24);
        std::int64_t changes = 0;
        const auto markChange = [&] {
            std::error_code ignored;
            fs::last_write_time(dir, changedBefore + std::chrono::seconds(++changes), ignored);
        };
        markChange();

        const std::string walked = dir.string();
        // The same directory spelled otherwise, which the walk does not
        // answer for.
        const std::string fresh = walked + "/";
        DatabaseNamesWalk walk(walked, testClock);
        std::string history;
        for (int step = 0; step < 12; ++step) {
            const int kind = static_cast<int>(random() % 8);
            std::error_code ignored;
            const fs::path entry = dir / randomName();
            if (kind == 1) {
                std::ofstream(entry) << "";
            } else if (kind == 2) {
                fs::remove(entry, ignored);
            } else if (kind == 3) {
                fs::rename(entry, dir / randomName(), ignored);
            } else if (kind == 4) {
                fs::create_directory(entry, ignored);
            } else if (kind == 5) {
                fs::remove_all(dir, ignored);
            } else if (kind == 6) {
                fs::remove_all(dir, ignored);
                std::ofstream(dir) << "";
            } else if (kind == 7) {
                fs::remove_all(dir, ignored);
                fs::create_directory(dir, ignored);
                std::ofstream(dir / ("q" + std::to_string(step) + ".ns")) << "";
            }
            if (kind != 0)
                markChange();
            history += " " + std::to_string(kind);
            const int listingsBefore = walk.listings();
            const Answer expected = answerOf(fresh);
            const Answer answered = answerOf(walked);
            ASSERT_EQ(shown(answered), shown(expected)) << "case " << c << ", changes:" << history;
            if (kind == 0 && step > 0 && !expected.error && walk.listings() == listingsBefore)
                ++listingsKept;
        }
    }
    // The walk did keep listings: the comparison above saw both roads.
    EXPECT_GT(listingsKept, 0);
}

// A listing is kept only when the directory last changed long enough
// before it that a change after it leaves other times: a tick of a
// fine-grained clock, or two seconds on a file system that keeps whole
// seconds.
TEST(DatabaseNamesWalkTest, KeepsAListingOnlyOnceTheDirectoryHasSettled) {
    struct Case {
        std::int64_t contentsChanged;
        std::int64_t statusChanged;
        std::int64_t now;
        bool settled;
    };
    const std::int64_t t = 1'800'000'000 * kSecond + 123'456'789;
    const std::int64_t whole = 1'800'000'000 * kSecond;
    const Case cases[] = {
        {t, t, t, false},
        {t, t, t + kSecond / 20, false},
        {t, t, t + kSecond / 10, true},
        {t - kSecond, t, t + kSecond / 20, false},
        {t, t - kSecond, t + kSecond / 20, false},
        {t, t, t - kSecond, false},
        {whole, whole, whole + kSecond / 2, false},
        {whole, whole, whole + 2 * kSecond, false},
        {whole, whole, whole + 3 * kSecond, true},
        {whole, t, t + kSecond / 10, true},
    };
    for (const Case& c : cases) {
        platform::DirectoryStamp stamp;
        stamp.contentsChangedNanos = c.contentsChanged;
        stamp.statusChangedNanos = c.statusChanged;
        EXPECT_EQ(c.settled, databaseNamesListingSettled(stamp, c.now))
            << c.contentsChanged << " " << c.statusChanged << " " << c.now;
    }

    // A walk whose clock says the directory changed just now lists it every
    // time; once the clock is past the settling time, one listing serves.
    unittest::TempDir dir("settling");
    std::ofstream(dir.path() / "a.ns") << "";
    platform::DirectoryStamp stamp;
    ASSERT_EQ(0, platform::readDirectoryStamp(dir.path().string(), &stamp));
    testClockNanos = std::max(stamp.contentsChangedNanos, stamp.statusChangedNanos);
    DatabaseNamesWalk walk(dir.path().string(), testClock);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(answerOf(dir.path().string()).names, std::vector<std::string>{"a"});
    EXPECT_EQ(walk.listings(), 3);
    testClockNanos += kSecond;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(answerOf(dir.path().string()).names, std::vector<std::string>{"a"});
    EXPECT_EQ(walk.listings(), 4);
    testClockNanos = kFarFuture;
}

// With one directory per database a name depends on a subdirectory's
// file, which the directory's stamp does not show: the walk lists afresh.
TEST(DatabaseNamesWalkTest, ListsAfreshWithOneDirectoryPerDatabase) {
    unittest::TempDir dir("perdb");
    std::filesystem::create_directories(dir.path() / "x");
    const bool saved = storageGlobalParams.directoryperdb;
    storageGlobalParams.directoryperdb = true;
    DatabaseNamesWalk walk(dir.path().string(), testClock);
    const Answer before = answerOf(dir.path().string());
    std::ofstream(dir.path() / "x" / "x.ns") << "";
    const Answer after = answerOf(dir.path().string());
    storageGlobalParams.directoryperdb = saved;
    EXPECT_EQ(before.names, std::vector<std::string>{});
    EXPECT_EQ(after.names, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace telvo
