// The library's data directory of a benchmark process: made afresh, empty,
// once per process under the process's own folder of the system's temporary
// directory, with journaling off and the benchmarks' file allocator running.
// Every benchmark that stores data uses this one directory, each in
// databases of its own.
#pragma once

#include <filesystem>
#include <string>

#include "bench_file_allocator.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/process_id.h"

namespace telvo {

// The directory under which benchmarks keep their files (the library's data
// and the anchors' databases): "telvo_storage_bench-<process id>" under the
// system's temporary directory, this process's alone, so that benchmark
// programs run side by side never empty each other's files. Removed with
// everything in it when the process ends normally.
inline std::filesystem::path benchDirectory() {
    struct OwnDirectory {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
            ("telvo_storage_bench-" + std::to_string(platform::currentProcessId()));
        ~OwnDirectory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const OwnDirectory directory;
    return directory.path;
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
