// DirectorySyncs: while it lives, records every directory that
// platform::syncDirectory flushes successfully, for tests that check which
// directories a component makes durable after it creates, renames or
// removes a file. One lives at a time; it is made and destroyed while no
// other thread syncs directories, and the record it keeps is guarded for
// the threads that sync while it lives. For tests only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/platform/file_io.h"

namespace telvo::unittest {

class DirectorySyncs {
public:
    DirectorySyncs() {
        clear();
        platform::setDirectorySyncObserver(&DirectorySyncs::observe);
    }
    ~DirectorySyncs() {
        platform::setDirectorySyncObserver(nullptr);
        clear();
    }
    DirectorySyncs(const DirectorySyncs&) = delete;
    DirectorySyncs& operator=(const DirectorySyncs&) = delete;

    // How often directory was flushed (as a path, however it was spelled).
    long count(const std::filesystem::path& directory) const {
        const std::filesystem::path wanted = directory.lexically_normal();
        std::lock_guard<std::mutex> lk(mutex());
        return std::count_if(synced().begin(), synced().end(), [&](const std::filesystem::path& p) {
            return p == wanted;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mutex());
        synced().clear();
    }

private:
    static void observe(const std::string& directory, int error) {
        if (error != 0)
            return;
        std::lock_guard<std::mutex> lk(mutex());
        synced().push_back(std::filesystem::path(directory).lexically_normal());
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::filesystem::path>& synced() {
        static std::vector<std::filesystem::path> directories;
        return directories;
    }
};

}  // namespace telvo::unittest
