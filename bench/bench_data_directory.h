// The library's data directory of a benchmark process: made afresh, empty,
// once per process under the system's temporary directory, with journaling
// off and the benchmarks' file allocator running. Every benchmark that
// stores data uses this one directory, each in databases of its own.
#pragma once

#include <filesystem>
#include <string>

#include "bench_file_allocator.h"
#include "telvo/db/storage/storage_options.h"

namespace telvo {

// The directory under which benchmarks keep their files (the library's data
// and the anchors' databases).
inline std::filesystem::path benchDirectory() {
    return std::filesystem::temp_directory_path() / "telvo_storage_bench";
}

inline const std::string& dataDirectory() {
    static const std::string* const path = [] {
        const std::filesystem::path dir = benchDirectory() / "data";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        storageGlobalParams.dur = false;
        startBenchFileAllocator();
        return new std::string(dir.string());
    }();
    return *path;
}

// The data directory as the process-wide data path for the length of one
// benchmark run (file names are reported relative to it); the earlier path
// is restored at its end.
class UsingDataDirectory {
public:
    UsingDataDirectory() : _earlier(storageGlobalParams.dbpath) {
        storageGlobalParams.dbpath = dataDirectory();
    }
    UsingDataDirectory(const UsingDataDirectory&) = delete;
    UsingDataDirectory& operator=(const UsingDataDirectory&) = delete;
    ~UsingDataDirectory() {
        storageGlobalParams.dbpath = _earlier;
    }

private:
    const std::string _earlier;
};

}  // namespace telvo
