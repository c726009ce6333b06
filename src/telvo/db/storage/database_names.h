// The databases of a data directory, found by their namespace files: with
// one directory per database, each subdirectory "<name>" that holds
// "<name>.ns"; otherwise each file "<name>.ns". The upgrade check walks
// every database through this list.
//
// Reads the directory and the storage settings only; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace telvo {

// Appends the bare database names found in the directory, in the directory
// listing's order (no sorting, no de-duplication). A directory that cannot be
// listed throws std::filesystem::filesystem_error.
void collectDatabaseNames(std::vector<std::string>& names, const std::string& directory);
// The same for the data directory of the storage settings.
void collectDatabaseNames(std::vector<std::string>& names);

}  // namespace telvo
