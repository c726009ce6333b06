#include "telvo/db/storage/database_names.h"

#include <filesystem>

#include "telvo/db/storage/storage_options.h"

namespace telvo {

namespace {

constexpr std::string_view kNamespaceFileSuffix = ".ns";

}  // namespace

void collectDatabaseNames(std::vector<std::string>& names, const std::string& directory) {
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

void collectDatabaseNames(std::vector<std::string>& names) {
    collectDatabaseNames(names, storageGlobalParams.dbpath);
}

}  // namespace telvo
