#include "telvo/db/dur/durop.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/buf_reader.h"
#include "telvo/util/file.h"

namespace telvo::dur {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kZeroBlockBytes = 65536;
// The largest data file, and the largest namespace file (2047 MB).
constexpr std::uint64_t kLargestCreatedFileBytes = 0x7ff00000;

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1024 / 1024;
}

// Both payloads open with two reserved 64-bit words.
void skipReservedWords(BufReader& reader) {
    reader.skip(2 * sizeof(std::uint64_t));
}

void appendReservedWords(AlignedBuilder& ab) {
    ab.appendNum(0ULL);
    ab.appendNum(0ULL);
}

// A journal is outside input: a name recorded in it must not reach outside
// the data directory, whatever wrote it.
bool staysInsideDataDirectory(const std::string& relative) {
    const fs::path path(relative);
    if (path.empty() || path.has_root_path())
        return false;
    for (const fs::path& component : path) {
        if (component == "..")
            return false;
    }
    return true;
}

// A database name names files D.ns, D.0 ... (or the directory D) directly
// in the data directory; a separator or a dot would name others.
bool isPlainDatabaseName(const std::string& db) {
    return !db.empty() && db.find_first_of("/\\.") == std::string::npos;
}

void ensureParentDirectories(const fs::path& file) {
    const fs::path parent = file.parent_path();
    if (parent.empty() || fs::exists(parent))
        return;
    ensureParentDirectories(parent);
    log() << "creating directory " << parent.string();
    fs::create_directory(parent);
}

}  // namespace

std::string fullDataPath(const std::string& relative) {
    return (fs::path(storageGlobalParams.dbpath) / relative).string();
}

DurOp::~DurOp() = default;

void DurOp::writeRecord(AlignedBuilder& ab) {
    ab.appendNum(_opCode);
    writePayload(ab);
}

std::shared_ptr<DurOp> DurOp::readRecord(std::uint32_t opCode, BufReader& reader) {
    switch (opCode) {
        case JEntry::OpCode_DropDatabase:
            return std::make_shared<DropDbOp>(reader);
        case JEntry::OpCode_CreateFile:
            return std::make_shared<FileCreatedOp>(reader);
        default:
            massertFailed(13546,
                          "journal recover: unrecognized opcode in journal " + std::to_string(opCode));
    }
}

FileCreatedOp::FileCreatedOp(const std::string& fullPath, std::uint64_t len)
    : DurOp(JEntry::OpCode_CreateFile), _path(relativeDataPath(fullPath)), _len(len) {}

FileCreatedOp::FileCreatedOp(BufReader& reader) : DurOp(JEntry::OpCode_CreateFile) {
    skipReservedWords(reader);
    _len = reader.read<std::uint64_t>();
    _path = reader.readCStr().toString();
}

void FileCreatedOp::writePayload(AlignedBuilder& ab) {
    appendReservedWords(ab);
    ab.appendNum(static_cast<unsigned long long>(_len));
    ab.appendStr(_path.c_str());
}

std::string FileCreatedOp::toString() const {
    char size[64];
    std::snprintf(size, sizeof(size), "%g", megabytes(_len));
    return "FileCreatedOp " + _path + ' ' + size + "MB";
}

bool FileCreatedOp::requiresFilesClosed() const {
    std::error_code ec;
    const fs::file_status status = fs::status(fullDataPath(_path), ec);
    return !ec && status.type() != fs::file_type::not_found;
}

void FileCreatedOp::replay() {
    massert(17510,
            "recover refusing to create a file outside the data directory: " + _path,
            staysInsideDataDirectory(_path));
    // No file this engine creates (a data file or a namespace file) is
    // larger; a crafted length would otherwise fill the disk with zeros.
    massert(17521,
            "recover refusing to create a file of " + std::to_string(_len) + " bytes, more than the largest data file: " +
                _path,
            _len <= kLargestCreatedFileBytes);
    const std::string full = fullDataPath(_path);

    // A file of this name can only be left over from an interrupted
    // preallocation: the journal says it was created afresh.
    try {
        if (fs::exists(full))
            fs::remove(full);
    } catch (const std::exception& e) {
        LOG(1) << "recover info FileCreateOp::replay unlink " << e.what();
    }

    log() << "recover create file " << full << ' ' << megabytes(_len) << "MB";
    std::error_code ec;
    if (fs::exists(full, ec)) {
        fs::remove(full, ec);
        if (ec)
            log() << "warning could not delete file " << full;
    }
    ensureParentDirectories(full);

    File file;
    file.open(full.c_str());
    massert(13547, "recover couldn't create file " + full, file.is_open());
    static const char zeros[kZeroBlockBytes] = {};
    for (std::uint64_t written = 0; written < _len;) {
        const auto block = static_cast<unsigned>(std::min<std::uint64_t>(kZeroBlockBytes, _len - written));
        file.write(written, zeros, block);
        written += block;
    }
    file.fsync();
    massert(13628, "recover failure writing file " + full, !file.bad());
}

DropDbOp::DropDbOp(const std::string& db) : DurOp(JEntry::OpCode_DropDatabase), _db(db) {}

DropDbOp::DropDbOp(BufReader& reader) : DurOp(JEntry::OpCode_DropDatabase) {
    skipReservedWords(reader);
    _db = reader.readCStr().toString();
    reader.readCStr();  // reserved text, written empty
}

void DropDbOp::writePayload(AlignedBuilder& ab) {
    appendReservedWords(ab);
    ab.appendStr(_db.c_str());
    ab.appendStr("");
}

std::string DropDbOp::toString() const {
    return "DropDbOp " + _db;
}

void DropDbOp::replay() {
    massert(17511, "recover refusing to drop a database of invalid name: " + _db,
            isPlainDatabaseName(_db));
    log() << "recover replay drop db " << _db;
    _deleteDataFiles(_db);
}

}  // namespace telvo::dur
