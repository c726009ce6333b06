// Spill files of the external sorter: one sorted run per file, named
// "extsort.<n>.<token>" in the sort's temporary directory, n drawn from one
// process-wide counter and token 16 hex digits from the system's secure
// random source. The name cannot be guessed in advance and the file is
// created only when the name is free, for its owner alone, so that nothing
// planted in a shared directory is ever written through. A run is a sequence of blocks, each a signed 32-bit
// little-endian length word and a payload: n >= 0 raw bytes, or, when n is
// negative, -n bytes of snappy's raw format. The raw bytes are serialized
// pairs back to back; no header, trailer or count.
//
// SpillFileOutput and SpillFileInput handle the file and the blocks and know
// nothing of the pairs; SpillFileWriter and FileIterator put pairs into
// blocks and take them out again. A FileDeleter, shared by the writer and
// the iterator of a file, removes the file when the last of them is gone.
//
// Ownership: done hands out a new FileIterator owned by the caller.
// Thread-safety: each object is used by one thread at a time; the file-name
// counter is atomic, so concurrent sorts write distinct files.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "telvo/bson/util/builder.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/buf_reader.h"

namespace telvo {
namespace sorter {

// A buffer is written as a block once it holds more than this many bytes.
constexpr int kSpillBlockTargetBytes = 64 * 1024;

// tempDir + "/extsort." + the next value of the process-wide counter + "."
// + a random token.
std::string nextSpillFileName(const std::string& tempDir);

// Removes its file on destruction; a missing file is no error and a failed
// removal is logged, never thrown.
class FileDeleter {
public:
    explicit FileDeleter(std::string fileName) : _fileName(std::move(fileName)) {}
    ~FileDeleter();

    FileDeleter(const FileDeleter&) = delete;
    FileDeleter& operator=(const FileDeleter&) = delete;

private:
    std::string _fileName;
};

// The file side of a writer: creates the next spill file in tempDir and
// writes blocks to it. Fails with 16946 on a router, 17148 without a
// tempDir, 16818 when the file cannot be created (its name taken included).
class SpillFileOutput {
public:
    explicit SpillFileOutput(const std::string& tempDir);
    ~SpillFileOutput();
    SpillFileOutput(const SpillFileOutput&) = delete;
    SpillFileOutput& operator=(const SpillFileOutput&) = delete;

    // Writes the buffer as one block (compressed when that saves more than a
    // tenth) and empties it; an empty buffer writes nothing. 16821 on a
    // failed write.
    void writeBlock(BufBuilder& buffer);
    // Closes the file; 16821 when the system reports a failed write then.
    void close();

    const std::string& fileName() const {
        return _fileName;
    }
    const std::shared_ptr<FileDeleter>& fileDeleter() const {
        return _fileDeleter;
    }

private:
    // Appends the bytes; 16821 on a failed write.
    void writeBytes(const char* bytes, std::size_t count);

    std::string _fileName;
    std::shared_ptr<FileDeleter> _fileDeleter;
    // The open file's descriptor, -1 once closed.
    int _fd = -1;
    std::uint64_t _fileLength = 0;
};

// The file side of an iterator: reads a run's blocks back one at a time.
// Fails with 16814 when the file cannot be opened and 16815 when it is
// empty; reading fails with 16816 (payload cut short), 16817 (read error),
// 17061 and 17062 (bad compressed block).
//
// The file is open only while a block is read: each read opens it, reads on
// from where the last block ended and closes it again. A sort holds many
// runs at once, all of them during its merge, and a descriptor kept for
// each would run the process out of descriptors on a large enough spill.
class SpillFileInput {
public:
    SpillFileInput(std::string fileName, std::shared_ptr<FileDeleter> fileDeleter);

    // Loads blocks until one has unread bytes; false once the run has ended.
    // The file ending right after a block ends the run quietly; ending inside
    // a length word fails with 16816, as inside a payload.
    bool ensureBlock();

    // The reader over the current block; valid after ensureBlock answered
    // true, until the next ensureBlock.
    BufReader& reader() {
        return *_reader;
    }

private:
    // The file opened for reading; 16814 when it cannot be.
    std::ifstream openFile() const;
    // Fills out with size bytes from file and answers size; when the file
    // ends first, sets _done and answers how many bytes it did read.
    std::size_t readFromFile(std::ifstream& file, char* out, std::size_t size);
    void readBlock();

    std::string _fileName;
    std::shared_ptr<FileDeleter> _fileDeleter;
    // Where the next block begins.
    std::uint64_t _nextBlockOffset = 0;
    // Bytes of the file not read yet, so that a damaged length word cannot
    // make us allocate more than the file could hold.
    std::uint64_t _unreadFileBytes = 0;
    bool _done = false;
    std::unique_ptr<char[]> _block;
    std::unique_ptr<BufReader> _reader;
};

// Reads one run back as pairs. Built by SpillFileWriter::done.
template <typename Key, typename Value>
class FileIterator : public SortIteratorInterface<Key, Value> {
public:
    using Data = std::pair<Key, Value>;
    using Settings = typename Sorter<Key, Value>::Settings;

    FileIterator(const std::string& fileName,
                 const Settings& settings,
                 std::shared_ptr<FileDeleter> fileDeleter)
        : _settings(settings), _input(fileName, std::move(fileDeleter)) {}

    bool more() override {
        if (_done)
            return false;
        _done = !_input.ensureBlock();
        return !_done;
    }

    Data next() override {
        verify(!_done);
        _done = !_input.ensureBlock();
        verify(!_done);
        BufReader& reader = _input.reader();
        // The key is read before the value, always: the order they were written.
        Key key = SorterTraits<Key>::deserializeForSorter(reader, _settings.first);
        Value value = SorterTraits<Value>::deserializeForSorter(reader, _settings.second);
        return Data(std::move(key), std::move(value));
    }

private:
    Settings _settings;
    bool _done = false;
    SpillFileInput _input;
};

// Writes one sorted run. The caller hands the pairs in ascending order; the
// writer does not check it.
template <typename Key, typename Value>
class SpillFileWriter {
public:
    using Iterator = SortIteratorInterface<Key, Value>;
    using Settings = typename Sorter<Key, Value>::Settings;

    // Of the options only tempDir is used.
    SpillFileWriter(const SortOptions& opts, const Settings& settings = Settings())
        : _settings(settings), _output(opts.tempDir) {}

    void addSorted(const Key& key, const Value& value) {
        SorterTraits<Key>::serializeForSorter(key, _buffer);
        SorterTraits<Value>::serializeForSorter(value, _buffer);
        if (_buffer.length() > kSpillBlockTargetBytes)
            _output.writeBlock(_buffer);
    }

    // Writes the last block, closes the file and opens it for reading. The
    // writer is used no further.
    std::unique_ptr<Iterator> done() {
        _output.writeBlock(_buffer);
        _output.close();
        return std::make_unique<FileIterator<Key, Value>>(
            _output.fileName(), _settings, _output.fileDeleter());
    }

private:
    Settings _settings;
    SpillFileOutput _output;
    BufBuilder _buffer{kBufBuilderDefaultSize};
};

}  // namespace sorter
}  // namespace telvo
