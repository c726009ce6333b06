#include "telvo/tools/bson_tool.h"

#include <memory>
#include <string>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/tools/tool_logging.h"
#include "telvo/tools/tool_options.h"
#include "telvo/util/progress_meter.h"

namespace telvo {

namespace {

// A corrupt dump file ends the reading with a user assertion that names the
// file and the offset of the document at fault.
constexpr int kTruncatedLengthPrefixCode = 28600;
constexpr int kTruncatedDocumentCode = 28601;

// Closes the descriptor on every exit path.
class OpenDumpFile {
public:
    explicit OpenDumpFile(int fd) : _fd(fd) {}
    ~OpenDumpFile() {
        platform::closeFile(_fd);
    }
    OpenDumpFile(const OpenDumpFile&) = delete;
    OpenDumpFile& operator=(const OpenDumpFile&) = delete;

    // The number of bytes read at offset, fewer than count only at the end
    // of the file; a read error is a user assertion naming the file.
    std::size_t read(const std::string& name, std::uint64_t offset, char* buffer, std::size_t count) {
        std::size_t transferred = 0;
        const int error = platform::readAt(_fd, offset, buffer, count, &transferred);
        uassert(28602,
                "error reading file " + name + " at offset " + std::to_string(offset) + ": " +
                    errnoWithDescription(error),
                error == 0);
        return transferred;
    }

private:
    const int _fd;
};

std::string whereIn(const std::string& name, std::uint64_t offset) {
    return "file " + name + " at offset " + std::to_string(offset);
}

// The four error lines of a document that failed validation. Rendering walks
// the elements with its own bounds checks; when it gives up, the text up to
// that point is written instead of the whole.
void reportInvalidObject(const char* bytes, std::int32_t size, const Status& status) {
    toolErrorLog() << "INVALID OBJECT - going to try and print out \n";
    toolErrorLog() << "size: " << size << "\n";
    toolErrorLog() << "error: " << status.reason() << "\n";
    StringBuilder text;
    try {
        BSONObj(bytes).toString(text, false, false, 0);
    } catch (const DBException&) {
        toolErrorLog() << "object up to error: " << text.str() << "\n";
        return;
    }
    toolErrorLog() << "complete object: " << text.str() << "\n";
}

}  // namespace

BSONTool::BSONTool() = default;

BSONTool::~BSONTool() = default;

int BSONTool::run() {
    if (bsonToolGlobalParams.hasFilter)
        _filterMatcher = std::make_unique<Matcher2>(fromjson(bsonToolGlobalParams.filter.c_str()));
    return doRun();
}

long long BSONTool::processFile(const std::filesystem::path& root) {
    const std::string fileName = root.string();
    const std::uint64_t fileLength = std::filesystem::file_size(root);

    if (fileLength == 0) {
        toolInfoLog() << "file " << fileName << " empty, skipping\n";
        return 0;
    }

    int fd = -1;
    const int openError = platform::openFile(fileName, platform::FileOpenMode::kReadOnly, &fd);
    if (openError != 0) {
        toolErrorLog() << "error opening file: " << fileName << " " << errnoWithDescription(openError)
                       << "\n";
        return 0;
    }
    OpenDumpFile file(fd);

    if (logger::globalLogDomain()->shouldLog(logger::LogSeverity::Debug(1)))
        toolInfoLog() << "\t file size: " << fileLength << "\n";

    // Uninitialised: a document view is given only the bytes read from the
    // file and the zero byte set behind them.
    const std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
    ProgressMeter progress(fileLength, 3, 100, toolGlobalParams.quiet ? "" : "bytes", "Progress");

    std::uint64_t readBytes = 0;
    long long found = 0;
    long long processed = 0;
    long long invalid = 0;
    while (readBytes < fileLength) {
        const std::uint64_t offset = readBytes;
        char* const bytes = buffer.get();
        uassert(kTruncatedLengthPrefixCode,
                whereIn(fileName, offset) + " ends inside a document's length prefix (amt == 4)",
                file.read(fileName, offset, bytes, 4) == 4);

        const std::int32_t size = BSONElement::readLittleEndian<std::int32_t>(bytes);
        // A length below 5 is refused before anything behind it is read: it
        // would give no document to view and, taken as a size, a read length
        // that wraps around.
        uassert(10264,
                "invalid object size: " + std::to_string(size) + " in " + whereIn(fileName, offset),
                size >= kMinDocumentSize && size < kReadBufferSize);

        const std::size_t remaining = static_cast<std::size_t>(size) - 4;
        uassert(kTruncatedDocumentCode,
                whereIn(fileName, offset) + " ends inside a document of " + std::to_string(size) +
                    " bytes (amt == (size_t)( size - 4 ))",
                file.read(fileName, offset + 4, bytes + 4, remaining) == remaining);
        // The byte behind the document is zero, so that a name scan in a
        // document handed on unvalidated ends there, not in stale bytes.
        bytes[size] = 0;

        if (size > BSONObjMaxInternalSize) {
            try {
                BSONObj::failInvalidSize(bytes);
            } catch (DBException& e) {
                e.addContext(whereIn(fileName, offset));
                throw;
            }
        }
        const BSONObj document(bytes);

        bool valid = true;
        if (bsonToolGlobalParams.objcheck) {
            const Status status = validateBSON(bytes, static_cast<std::uint64_t>(size));
            if (!status.isOK()) {
                reportInvalidObject(bytes, size, status);
                valid = false;
                ++invalid;
            }
        }

        if (valid && (!bsonToolGlobalParams.hasFilter || _filterMatcher->matches(document))) {
            gotObject(document);
            ++processed;
        }

        readBytes += static_cast<std::uint64_t>(size);
        ++found;
        if (!toolGlobalParams.quiet)
            progress.hit(size);
    }

    uassert(10265, "counts don't match in file " + fileName, readBytes == fileLength);

    toolInfoLog() << found << " objects found\n";
    if (invalid > 0)
        toolInfoLog() << invalid << " invalid objects skipped\n";
    if (bsonToolGlobalParams.hasFilter)
        toolInfoLog() << processed << " objects processed\n";
    return processed;
}

}  // namespace telvo
