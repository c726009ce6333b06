/*
 * Keeps a map from file name to writer, so that a name is opened once and the open files can be
 * rotated together. Opening and rotating both end in openFileStream, which replaces a writer's
 * stream only after the new one has opened. Failures come back as a Status that names the file.
 */
#include "telvo/logger/log_file_manager.h"

#include <cerrno>

#include "telvo/logger/log_file_stream.h"
#include "telvo/platform/os_error.h"

namespace telvo::logger {

namespace {

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

Status LogFileWriter::Access::setFileName(const std::string& name, bool append) {
    _writer->_fileName = name;
    return openFileStream(append);
}

// A writer with no stream has nothing to move aside, so the call then only opens an empty file
// under the stored name.
Status LogFileWriter::Access::rotate(const std::string& target) {
    if (_writer->_stream) {
        _writer->_stream->flush();
        if (renameFile(_writer->_fileName, target) != 0) {
            // Copied at once, because building the message below may change errno.
            const int error = errno;
            return Status(ErrorCode::FileRenameFailed,
                          "Failed  to rename " + inQuotes(_writer->_fileName) + " to " +
                              inQuotes(target) + ": " + platform::systemErrorMessage(error) + " (" +
                              std::to_string(error) + ")");
        }
    }
    return openFileStream(false);
}

Status LogFileWriter::Access::status() {
    if (!_writer->_stream)
        return Status(ErrorCode::FileNotOpen, "File " + inQuotes(_writer->_fileName) + " not open");
    // fail() is true for the bad bit as well as the fail bit, so an earlier write error is
    // reported here too.
    if (_writer->_stream->fail())
        return Status(ErrorCode::FileStreamFailed,
                      "File " + inQuotes(_writer->_fileName) + " in failed state");
    return Status::OK();
}

Status LogFileWriter::Access::openFileStream(bool append) {
    auto newStream = std::make_unique<Win32FileOStream>(_writer->_fileName, append);
    if (newStream->fail())
        return Status(ErrorCode::FileNotOpen, "Failed to open " + inQuotes(_writer->_fileName));
    // The old stream, and with it the old file, goes when this returns.
    std::unique_ptr<std::ostream> previous = std::move(_writer->_stream);
    _writer->_stream = std::move(newStream);
    return status();
}

StatusWith<LogFileWriter*> LogFileManager::openFile(const std::string& name, bool append) {
    if (_writers.count(name))
        return StatusWith<LogFileWriter*>(ErrorCode::FileAlreadyOpen,
                                          "File " + inQuotes(name) + " already opened.");
    auto writer = std::make_unique<LogFileWriter>();
    {
        LogFileWriter::Access access(writer.get());
        // A writer that fails to open never enters the map, so the same name can be tried again
        // later.
        Status status = access.setFileName(name, append);
        if (!status.isOK())
            return StatusWith<LogFileWriter*>(status);
    }
    // Taken before the move, which leaves the local pointer null. The writer itself stays in place
    // when the map grows, so the result remains valid as long as the manager.
    LogFileWriter* result = writer.get();
    _writers.emplace(name, std::move(writer));
    return StatusWith<LogFileWriter*>(result);
}

std::vector<std::pair<std::string, Status>> LogFileManager::rotateFiles(
    const std::string& renameTargetSuffix) {
    std::vector<std::pair<std::string, Status>> failures;
    for (auto& [name, writer] : _writers) {
        LogFileWriter::Access access(writer.get());
        Status status = access.rotate(name + renameTargetSuffix);
        if (!status.isOK())
            failures.emplace_back(name, status);
    }
    return failures;
}

namespace {

LogFileManager theLogFileManager;

}  // namespace

LogFileManager* globalLogFileManager() {
    return &theLogFileManager;
}

}  // namespace telvo::logger
