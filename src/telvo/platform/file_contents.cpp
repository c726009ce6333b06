#include "telvo/platform/file_contents.h"

#include "telvo/platform/os_error.h"

#include <cerrno>
#include <cstdio>

#include <memory>

#include <sys/stat.h>

namespace telvo::platform {

namespace {

FileReadError failure(FileReadStep step) {
    const int errorNumber = errno;
    return FileReadError{step, errorNumber, systemErrorMessage(errorNumber)};
}

struct FileCloser {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};

}  // namespace

std::optional<FileReadError> readFileContents(const std::string& fileName, std::string* contents) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "r"));
    if (!file)
        return failure(FileReadStep::Open);
    // Linux opens a directory for reading where Windows refuses it; refuse
    // it here too rather than measure it.
    struct stat fileStatus;
    if (fstat(fileno(file.get()), &fileStatus) != 0)
        return failure(FileReadStep::Open);
    if (S_ISDIR(fileStatus.st_mode)) {
        errno = EISDIR;
        return failure(FileReadStep::Open);
    }

    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return failure(FileReadStep::Seek);
    const long size = std::ftell(file.get());
    if (size < 0)
        return failure(FileReadStep::Seek);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
        return failure(FileReadStep::Seek);

    std::string buffer(static_cast<std::size_t>(size), '\0');
    std::size_t total = 0;
    while (total < buffer.size() && !std::feof(file.get())) {
        total += std::fread(&buffer[total], 1, buffer.size() - total, file.get());
        if (std::ferror(file.get()))
            return failure(FileReadStep::Read);
    }
    buffer.resize(total);
    *contents = std::move(buffer);
    return std::nullopt;
}

}  // namespace telvo::platform
