// What the fuzz targets and their seed generator share: the process set-up
// the library needs, a scratch directory for one process, whole-file
// reads and writes, the small database the upgrade-check target mutates,
// and the check a target that writes into it makes first.
//
// A fuzz target runs its inputs one after another on one thread; nothing
// here is meant for several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace telvo::fuzz {

// Once per process, however often it is called: the program's start-up
// initializers, as the tool runs them before anything else (with a command
// line of the program name alone). They install what the library's areas
// register at start-up, among them the parsers of the geo operators and of
// $text that the matcher leaves to higher areas, the modifier table and the
// text-search languages.
void runStartupInitializers();

// Once per process: the start-up initializers (runStartupInitializers),
// the authorization manager, a client record on this
// thread, the running file allocator, and storage settings for small files
// (1 MB namespace files, small data files, no preallocation, no journal).
// The library's global log is dropped unless TELVO_FUZZ_LOG is set in the
// environment, so that runs stay fast.
void initLibrary();

// A fresh directory under the system's temporary directory, named for the
// label and the process, removed with its contents on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& label);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const {
        return _path;
    }
    // Empties the directory, keeping it.
    void clear() const;

private:
    std::filesystem::path _path;
};

// Closes every database open under the data directory path; the library's
// assertions are swallowed, as a target's input may have left anything.
void closeDatabases(const std::string& path);

// An exact-size heap copy of a fuzzer's input, so that any read past it is
// caught; null when the bytes are not one valid BSON document.
std::unique_ptr<char[]> validDocument(const std::uint8_t* data, std::size_t size);

std::string readWholeFile(const std::filesystem::path& path);
void writeWholeFile(const std::filesystem::path& path, const std::string& bytes);

// The small database of the upgrade-check target: database "fuzz" with
// "fuzz.withid" (an _id index and a secondary index on "n"), "fuzz.noid"
// (no _id index) and "fuzz.capped" (capped), a few documents each, written
// through the library into dir and closed. Only the part of the data file
// that its extents use (rounded up to whole pages) is kept in memory; the
// rest of the file is zeros, restored by writeTo as a sparse tail.
struct SmallDatabase {
    std::string nsFile;    // the bytes of fuzz.ns
    std::string dataFile;  // the used bytes of fuzz.0
    std::size_t dataFileLength = 0;  // the length fuzz.0 is written with

    // Writes fuzz.ns and fuzz.0 into dir.
    void writeTo(const std::filesystem::path& dir) const;
};
SmallDatabase writeSmallDatabase(const std::filesystem::path& dir);

constexpr const char* kSmallDatabaseName = "fuzz";

// The input of the upgrade-check target is a list of patches over the
// small database's two files. Each patch is a header of 7 bytes (a file
// selector, a 32-bit little-endian offset, a 16-bit little-endian length)
// and then up to that many bytes (fewer when the input ends). Selector bit
// 0 picks the file (0: the .ns file, 1: the used part of the data file);
// with bit 1 set the file is cut at the patch's end. Offsets past the end
// are taken modulo the length. Patches apply in order.
struct Patch {
    std::uint8_t selector = 0;
    std::uint32_t offset = 0;
    std::string bytes;
};
std::string encodePatches(const std::vector<Patch>& patches);
void applyPatches(const std::uint8_t* data, std::size_t size, SmallDatabase* files);

// Empties dir, writes base's files patched by the input into it and makes
// it the data directory (storageGlobalParams.dbpath).
void installPatchedDatabase(const SmallDatabase& base, const std::uint8_t* data, std::size_t size,
                            const ScratchDir& dir);

// Whether every deleted-list link that an allocation in database db (open
// under the data directory, or opened here) could walk passes the check
// that allocation makes before it follows a link: a file number from -1 up
// to below 100,000 and an offset that is not negative. A link that fails it
// is answered by ending the process (fatal assertion 16469), the specified
// answer to a corrupted free list on a write, which a target writing into a
// patched database must not count as a finding. Every collection of the
// database is asked, and every index of each, since a write may allocate
// in its collection, in any of its indexes or in the system collections:
// each list head in the details of a namespace that is not capped (a
// capped one allocates without the check) and the nextDeleted link of each
// deleted record reached from one, read through the data files' checked
// reads. False when a link fails the check, when a deleted record lies
// where those reads refuse it, when the collections or their indexes
// cannot be read, or when a list runs past a bound on its length without
// repeating; a list that loops back onto itself has no further links to
// meet.
bool deletedListsPassAllocationCheck(const std::string& db);

}  // namespace telvo::fuzz
