// Reading a whole file into memory, the way configuration files are read:
// open, measure, read until the end. A failure tells which step failed and
// the system's error number and text, so that callers word their own
// messages. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace telvo::platform {

enum class FileReadStep { Open, Seek, Read };

struct FileReadError {
    FileReadStep step;
    int errorNumber;
    std::string errorText;  // the C library's text for errorNumber
};

// The file's bytes, unchanged, or the failure. The file is closed on every
// path.
std::optional<FileReadError> readFileContents(const std::string& fileName, std::string* contents);

}  // namespace telvo::platform
