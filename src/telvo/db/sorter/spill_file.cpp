/*
 * Stores a sorted run on disk as blocks and gives it back one block at a time. The output side
 * draws a fresh name, creates the file and appends each block at an offset it tracks itself. After
 * the output is closed, the input side walks the same file from offset zero, reopening it for each
 * block and carrying its position between reads. Both sides hold the shared deleter, so the file
 * lasts until the later of them is gone. Failures are thrown, except in the deleter, which runs
 * during destruction and can only log.
 */
#include "telvo/db/sorter/spill_file.h"

#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "telvo/util/options/server_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/random.h"
#include "telvo/platform/exclusive_file.h"
#include "telvo/platform/file_io.h"

namespace telvo {
namespace sorter {

namespace {

// Starts from zero in each process, so two processes that share a directory can draw the same
// number; the random token keeps their names apart.
std::atomic<std::uint32_t> spillFileCounter{0};

// The C runtime's errno, which our own stream calls set; it must be read
// before anything else can change it.
std::string currentErrnoText() {
    const int savedErrno = errno;
    return errnoWithDescription(savedErrno);
}

std::string quotedFileError(const char* what, const std::string& fileName, const std::string& errorText) {
    return std::string(what) + " \"" + fileName + "\": " + errorText;
}

// No writer produces a block that a BufBuilder cannot hold, so a compressed
// block claiming more is damaged; refusing it keeps a bad file from making
// us allocate gigabytes.
constexpr std::size_t kMaxUncompressedBlockBytes = kBufferMaxSize;

}  // namespace

std::string nextSpillFileName(const std::string& tempDir) {
    const std::uint32_t number = spillFileCounter.fetch_add(1);
    // Sixteen hex digits and the terminating null. The format pads with zeros, so a small random
    // number still gives a token of full length.
    char token[17];
    std::snprintf(token, sizeof(token), "%016llx",
                  static_cast<unsigned long long>(SecureRandom::create()->nextInt64()));
    return tempDir + "/extsort." + std::to_string(number) + "." + token;
}

// An exception that left a destructor would end the process, so both handlers stop it here. The
// remove call merely answers false for a missing file, which is why that case logs nothing.
FileDeleter::~FileDeleter() {
    try {
        std::filesystem::remove(_fileName);
    } catch (const std::exception& e) {
        log() << "caught exception (" << e.what() << ") in destructor ("
              << "telvo::sorter::FileDeleter::~FileDeleter" << ")";
    } catch (...) {
        log() << "caught unknown exception in destructor ("
              << "telvo::sorter::FileDeleter::~FileDeleter" << ")";
    }
}

SpillFileOutput::SpillFileOutput(const std::string& tempDir) {
    // Both checks come before a name is drawn or a directory made, so a refused sort leaves
    // nothing on disk.
    massert(16946, "Attempting to use external sort from telvos. This is not allowed.", !isTelvos());
    massert(17148, "Attempting to use external sort without setting SortOptions::tempDir", !tempDir.empty());

    _fileName = nextSpillFileName(tempDir);
    std::filesystem::create_directories(tempDir);

    const int error = platform::createExclusiveFile(_fileName, &_fd);
    if (error != 0)
        massertFailed(16818, quotedFileError("error opening file", _fileName, errnoWithDescription(error)));
    // Made only after the file was created. If creation failed because the name was taken, an
    // earlier deleter would remove a file that belongs to someone else.
    _fileDeleter = std::make_shared<FileDeleter>(_fileName);
}

SpillFileOutput::~SpillFileOutput() {
    // Still open only when close was not reached, as with an abandoned writer. Members are
    // destroyed after this body, so the descriptor is closed before this object's hold on the
    // deleter ends.
    if (_fd >= 0)
        platform::closeFile(_fd);
}

void SpillFileOutput::writeBytes(const char* bytes, std::size_t count) {
    const int error = platform::writeAt(_fd, _fileLength, bytes, count);
    if (error != 0)
        massertFailed(16821, quotedFileError("error writing to file", _fileName, errnoWithDescription(error)));
    // Advances only after a successful write, so the offset counts just the bytes known to be
    // written.
    _fileLength += count;
}

void SpillFileOutput::writeBlock(BufBuilder& buffer) {
    const std::int32_t rawSize = buffer.length();
    // A run without pairs therefore leaves a file of zero bytes, which SpillFileInput refuses with
    // 16815.
    if (rawSize == 0)
        return;

    std::string compressed;
    snappy::Compress(buffer.buf(), static_cast<std::size_t>(rawSize), &compressed);
    // The size is stored negated in a signed 32-bit word, so it has to fit one.
    verify(compressed.size() <= size_t(std::numeric_limits<int32_t>::max()));

    // The division comes first and drops the remainder. A block of 65544 bytes is stored
    // compressed below 6554 * 9 = 58986 bytes; one of fewer than 10 bytes has a limit of 0 and
    // stays raw.
    const bool useCompressed = compressed.size() < static_cast<std::size_t>((rawSize / 10) * 9);
    const std::int32_t lengthWord = useCompressed ? -static_cast<std::int32_t>(compressed.size()) : rawSize;
    const char* payload = useCompressed ? compressed.data() : buffer.buf();
    const std::size_t payloadSize = useCompressed ? compressed.size() : static_cast<std::size_t>(rawSize);

    writeBytes(reinterpret_cast<const char*>(&lengthWord), sizeof(lengthWord));
    writeBytes(payload, payloadSize);
    buffer.reset();
}

void SpillFileOutput::close() {
    const int fd = _fd;
    // Cleared before the call, so that a close that fails and throws does not lead the destructor
    // to close the same number again, which may by then belong to another file.
    _fd = -1;
    const int error = platform::closeFile(fd);
    if (error != 0)
        massertFailed(16821, quotedFileError("error writing to file", _fileName, errnoWithDescription(error)));
}

SpillFileInput::SpillFileInput(std::string fileName, std::shared_ptr<FileDeleter> fileDeleter)
    : _fileName(std::move(fileName)), _fileDeleter(std::move(fileDeleter)) {
    // The returned stream is dropped at once. The call only makes a file that cannot be opened
    // fail here with 16814, before its size is asked for.
    openFile();
    _unreadFileBytes = std::filesystem::file_size(_fileName);
    massert(16815, "unexpected empty file: " + _fileName, _unreadFileBytes != 0);
}

std::ifstream SpillFileInput::openFile() const {
    std::ifstream file(_fileName, std::ios::in | std::ios::binary);
    if (!file.good()) {
        const std::string errorText = currentErrnoText();
        massertFailed(16814, quotedFileError("error opening file", _fileName, errorText));
    }
    return file;
}

bool SpillFileInput::ensureBlock() {
    // A zero-length block (which no writer produces) is stepped over rather
    // than offered as a pair.
    while (!_done && (!_reader || _reader->atEof()))
        readBlock();
    return !_done;
}

std::size_t SpillFileInput::readFromFile(std::ifstream& file, char* out, std::size_t size) {
    file.read(out, static_cast<std::streamsize>(size));
    if (!file.good()) {
        // Reading exactly up to the end of the file does not set eof; only asking for more does. A
        // last block thus reads normally, and the end shows at the next length word.
        if (file.eof()) {
            _done = true;
            return static_cast<std::size_t>(file.gcount());
        }
        const std::string errorText = currentErrnoText();
        massertFailed(16817, quotedFileError("error reading file", _fileName, errorText));
    }
    verify(file.gcount() == static_cast<std::streamsize>(size));
    // The minimum keeps the unsigned count from wrapping below zero if the file has grown since
    // its size was taken.
    _unreadFileBytes -= std::min<std::uint64_t>(_unreadFileBytes, size);
    _nextBlockOffset += size;
    return size;
}

void SpillFileInput::readBlock() {
    std::ifstream file = openFile();
    // Seeking to the very end of the file is no error; the read that follows then finds zero bytes
    // and ends the run.
    file.seekg(static_cast<std::streamoff>(_nextBlockOffset));
    if (!file.good()) {
        const std::string errorText = currentErrnoText();
        massertFailed(16817, quotedFileError("error reading file", _fileName, errorText));
    }

    std::int32_t lengthWord = 0;
    const std::size_t lengthBytesRead =
        readFromFile(file, reinterpret_cast<char*>(&lengthWord), sizeof(lengthWord));
    if (_done) {
        // Only a file that ends where a block would begin ends the run; a
        // file cut inside a length word is as damaged as one cut inside a
        // payload, and taking it as complete would lose the pairs after it.
        massert(16816, "file too short?", lengthBytesRead == 0);
        return;
    }

    // The reader points into the block's bytes, so it is dropped before them.
    _reader.reset();
    _block.reset();
    const bool compressed = lengthWord < 0;
    // Widened before it is negated, because the smallest 32-bit value has no positive counterpart
    // in 32 bits: -2147483648 becomes 2147483648.
    const std::uint64_t payloadSize = compressed ? -static_cast<std::int64_t>(lengthWord) : lengthWord;
    // A payload that runs past the end of the file is cut short whatever we
    // read, so it is refused before its bytes are allocated.
    massert(16816, "file too short?", payloadSize <= _unreadFileBytes);

    std::unique_ptr<char[]> payload(new char[payloadSize]);
    readFromFile(file, payload.get(), payloadSize);
    // The size check above relies on the length taken at construction; this one catches a file
    // that has become shorter since.
    massert(16816, "file too short?", !_done);

    if (!compressed) {
        _block = std::move(payload);
        _reader = std::make_unique<BufReader>(_block.get(), payloadSize);
        return;
    }

    std::size_t uncompressedSize = 0;
    // Reads only the length the compressed data claims for itself, so the claim can be checked
    // before that much memory is allocated.
    massert(17061,
            "couldn't get uncompressed length",
            snappy::GetUncompressedLength(payload.get(), payloadSize, &uncompressedSize));
    massert(17062, "decompression failed", uncompressedSize <= kMaxUncompressedBlockBytes);
    std::unique_ptr<char[]> uncompressed(new char[uncompressedSize]);
    massert(17062,
            "decompression failed",
            snappy::RawUncompress(payload.get(), payloadSize, uncompressed.get()));
    _block = std::move(uncompressed);
    _reader = std::make_unique<BufReader>(_block.get(), uncompressedSize);
}

}  // namespace sorter
}  // namespace telvo
