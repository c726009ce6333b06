/*
 * Derives the journal directory and the paths recorded in the journal from the global dbpath,
 * which is read anew on each call, and searches that directory for journal files.
 */
#include "telvo/db/dur_journal.h"

#include <exception>

#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"

namespace telvo::dur {

std::filesystem::path journalDirectoryPath() {
    return std::filesystem::path(storageGlobalParams.dbpath) / "journal";
}

std::string relativeDataPath(const std::string& fullPath) {
    const std::string& dbpath = storageGlobalParams.dbpath;
    // find() would report an empty dbpath at position 0 of whatever path is given, so that case is
    // treated as not found.
    const std::string::size_type at = dbpath.empty() ? std::string::npos : fullPath.find(dbpath);
    std::string rest = at == std::string::npos ? std::string() : fullPath.substr(at + dbpath.size());
    // Also empty when fullPath ends with the data path itself; that is logged and returned whole
    // too.
    if (rest.empty()) {
        log() << "warning file is not under db path? " << fullPath << ' ' << dbpath;
        return fullPath;
    }
    // Removes one separator at most; a dbpath that ends in '/' has already consumed it.
    if (rest[0] == '/' || rest[0] == '\\')
        rest.erase(0, 1);
    return rest;
}

}  // namespace telvo::dur

namespace telvo {

bool haveJournalFiles(bool anyFiles) {
    try {
        const std::filesystem::path dir = dur::journalDirectoryPath();
        if (!std::filesystem::exists(dir))
            return false;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (anyFiles || entry.path().filename().string().starts_with("j._"))
                return true;
        }
    } catch (const std::exception& e) {
        log() << "Unable to check for journal files due to: " << e.what();
    }
    return false;
}

}  // namespace telvo
