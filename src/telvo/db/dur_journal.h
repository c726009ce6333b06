// The journal's files and paths: where the journal directory is, whether it
// holds journal files, and paths as the journal records them: relative to
// the data directory, so that a journal replays into the data directory it
// is found in. Plain functions over the storage settings; safe from any
// thread once the settings are fixed.
#pragma once

#include <filesystem>
#include <string>

namespace telvo::dur {

// The journal directory: the data directory joined with "journal".
std::filesystem::path journalDirectoryPath();

// The part of a full path that follows the data path (storageGlobalParams
// dbpath) and the separator after it. A path not under the data path is
// logged ("warning file is not under db path? ") and kept whole.
std::string relativeDataPath(const std::string& fullPath);

}  // namespace telvo::dur

namespace telvo {

// Whether the journal directory exists and holds a journal file (a name
// beginning "j._"), or, with anyFiles, any file at all. A directory that
// cannot be listed is logged and answers false.
bool haveJournalFiles(bool anyFiles = false);

}  // namespace telvo
