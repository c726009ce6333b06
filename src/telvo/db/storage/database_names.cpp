#include "telvo/db/storage/database_names.h"

#include <filesystem>
#include <utility>

#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/platform/clock.h"

namespace telvo {

namespace {

constexpr std::string_view kNamespaceFileSuffix = ".ns";

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// How long after a directory's last change a listing of it is kept: past
// the file system's time granularity and the tick of the clock it reads,
// so that any later change leaves other times. Times in whole seconds are
// taken for a file system that keeps them to the second or two (the time
// of an entry on a FAT volume is kept in units of two seconds).
constexpr std::int64_t kSettledAfterFineTimeNanos = kNanosPerSecond / 10;
constexpr std::int64_t kSettledAfterWholeSecondsNanos = 3 * kNanosPerSecond;

mutex walksMutex("DatabaseNamesWalk");
// The walk that exists, or null; guarded by walksMutex.
DatabaseNamesWalk* currentWalk = nullptr;

std::int64_t wallClockNanos() {
    const platform::WallClockReading now = platform::readWallClock();
    return now.seconds * kNanosPerSecond + now.nanoseconds;
}

void listDatabaseNames(std::vector<std::string>& names, const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string last = entry.path().filename().string();
        if (storageGlobalParams.directoryperdb) {
            std::error_code ec;
            if (std::filesystem::exists(entry.path() / (last + std::string(kNamespaceFileSuffix)), ec))
                names.push_back(last);
        } else if (last.size() > kNamespaceFileSuffix.size() && last.ends_with(kNamespaceFileSuffix)) {
            names.push_back(last.substr(0, last.size() - kNamespaceFileSuffix.size()));
        }
    }
}

}  // namespace

bool databaseNamesListingSettled(const platform::DirectoryStamp& stamp, std::int64_t now) {
    const bool wholeSeconds =
        stamp.contentsChangedNanos % kNanosPerSecond == 0 && stamp.statusChangedNanos % kNanosPerSecond == 0;
    const std::int64_t after = wholeSeconds ? kSettledAfterWholeSecondsNanos : kSettledAfterFineTimeNanos;
    // The clock's reading is near the present, so that subtracting from it
    // cannot overflow, whatever times the directory claims.
    return stamp.contentsChangedNanos <= now - after && stamp.statusChangedNanos <= now - after;
}

void collectDatabaseNames(std::vector<std::string>& names, const std::string& directory) {
    if (!storageGlobalParams.directoryperdb) {
        mutex::Guard lock(walksMutex);
        if (currentWalk && currentWalk->_directory == directory) {
            currentWalk->appendNames(names);
            return;
        }
    }
    listDatabaseNames(names, directory);
}

void collectDatabaseNames(std::vector<std::string>& names) {
    collectDatabaseNames(names, storageGlobalParams.dbpath);
}

DatabaseNamesWalk::DatabaseNamesWalk(std::string directory, WallClock clock)
    : _directory(std::move(directory)), _clock(clock ? clock : wallClockNanos) {
    mutex::Guard lock(walksMutex);
    verify(currentWalk == nullptr);
    currentWalk = this;
}

DatabaseNamesWalk::~DatabaseNamesWalk() {
    mutex::Guard lock(walksMutex);
    currentWalk = nullptr;
}

int DatabaseNamesWalk::listings() const {
    mutex::Guard lock(walksMutex);
    return _listings;
}

void DatabaseNamesWalk::appendNames(std::vector<std::string>& names) {
    // The clock is read before the stamp, so that a change after the stamp
    // was read lies at least as far from the kept times as the clock says.
    const std::int64_t now = _clock();
    platform::DirectoryStamp stamp;
    const bool stamped = platform::readDirectoryStamp(_directory, &stamp) == 0;
    if (!(_kept && stamped && stamp == _keptStamp)) {
        // A directory whose stamp cannot be read is listed all the same,
        // so that its error is the listing's own.
        _kept = false;
        _keptNames.clear();
        ++_listings;
        try {
            listDatabaseNames(_keptNames, _directory);
        } catch (...) {
            // A listing that fails part way has appended what it found.
            names.insert(names.end(), _keptNames.begin(), _keptNames.end());
            _keptNames.clear();
            throw;
        }
        _kept = stamped && databaseNamesListingSettled(stamp, now);
        _keptStamp = stamp;
    }
    names.insert(names.end(), _keptNames.begin(), _keptNames.end());
}

}  // namespace telvo
