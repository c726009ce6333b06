#include "telvo/db/dur/dur_recover.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/dur/durop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/buf_reader.h"
#include "telvo/util/compress.h"
#include "telvo/util/file.h"
#include "telvo/util/mmap.h"
#include "telvo/util/util.h"

namespace telvo::dur {

namespace fs = std::filesystem;

namespace {

bool durOptionSet(int option) {
    return (storageGlobalParams.durOptions & option) != 0;
}

// A database part read from a journal names files below the data directory
// only when it is a relative path none of whose components is "..": the
// journal is outside input, and dataFileName would otherwise happily join
// the data directory with "/etc" or "../elsewhere".
bool dbNameStaysInsideDataDirectory(const char* dbName) {
    const std::string_view name(dbName);
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Reads the records of one section body. In recovery the body is
// decompressed into a buffer the reader owns; in data-file write mode it is
// the commit buffer itself, and non-write operations are read past but not
// kept (they were applied when they were noted).
class SectionReader {
public:
    SectionReader(const JSectHeader& h, const void* body, unsigned len, bool doDurOpsRecovering)
        : _h(h), _doDurOps(doDurOpsRecovering) {
        if (doDurOpsRecovering) {
            const unsigned compressedLen = len;
            if (!uncompress(static_cast<const char*>(body), compressedLen, &_uncompressed)) {
                log() << "couldn't uncompress journal section";
                massertFailed(15874, "couldn't uncompress journal section");
            }
            verify(compressedLen == _h.sectionLen() - sizeof(JSectFooter) - sizeof(JSectHeader));
            _br.emplace(_uncompressed.data(), _uncompressed.size());
        } else {
            _br.emplace(body, len);
        }
    }

    bool atEof() const {
        return _br->atEof();
    }

    // The next record; BufReader::eof when the body ends inside it.
    void next(DecodedEntry& e) {
        BufReader& br = *_br;
        std::uint32_t lenOrOpCode = br.read<std::uint32_t>();
        if (lenOrOpCode == JEntry::OpCode_SectionEnd)
            verify(false);  // never stored inside a body
        switch (lenOrOpCode) {
            case JEntry::OpCode_CreateFile:
            case JEntry::OpCode_DropDatabase: {
                std::shared_ptr<DurOp> op = DurOp::readRecord(lenOrOpCode, br);
                e.dbName = nullptr;
                e.e = nullptr;
                e.op = _doDurOps ? std::move(op) : nullptr;
                return;
            }
            case JEntry::OpCode_DatabaseName: {
                const std::size_t limit = std::min<std::size_t>(br.remaining(), MaxDatabaseNameLen);
                const char* text = br.pos();
                const void* zero = std::memchr(text, '\0', limit);
                massert(13533, "problem processing journal file during recovery", zero != nullptr);
                _lastDbName = text;
                br.skip(static_cast<const char*>(zero) - text + 1);
                // A context record is always followed by a write entry.
                lenOrOpCode = br.read<std::uint32_t>();
                break;
            }
            default:
                break;
        }

        verify(lenOrOpCode && lenOrOpCode < JEntry::OpCode_Min);
        br.rewind(sizeof(std::uint32_t));
        e.e = static_cast<const JEntry*>(br.skip(sizeof(JEntry)));
        e.dbName = e.e->isLocalDbContext() ? "local" : _lastDbName;
        e.op = nullptr;
        verify(e.e->len == lenOrOpCode);
        br.skip(e.e->len);
    }

private:
    const JSectHeader& _h;
    const bool _doDurOps;
    std::string _uncompressed;
    std::optional<BufReader> _br;
    // The context starts empty in every section.
    const char* _lastDbName = nullptr;
};

// Whether a section header of the journal file with this id starts at one
// of the aligned offsets in the rest of the file. Whatever its state, such a
// header shows that the writer went on past the section before it.
bool holdsSectionOfFile(const BufReader& rest, std::uint64_t fileId) {
    for (std::size_t ofs = 0; ofs + sizeof(JSectHeader) <= rest.remaining(); ofs += Alignment) {
        JSectHeader sh;
        std::memcpy(&sh, rest.pos() + ofs, sizeof(sh));
        if (sh.fileId == fileId)
            return true;
    }
    return false;
}

// Reused for every section; guarded by the job's mutex.
std::vector<DecodedEntry> decodedEntries;
// Skip messages logged so far; never reset.
unsigned sectionSkipMessages = 0;

}  // namespace

std::string dataFileName(const char* dbName, int fileNo) {
    verify(fileNo >= 0);
    std::string name(dbName);
    name += '.';
    name += fileNo == NsFileNumber ? std::string("ns") : std::to_string(fileNo);
    return (fs::path(storageGlobalParams.dbpath) / name).string();
}

// The data file of a run of entries is looked up once.
class RecoveryJob::LastFile {
public:
    explicit LastFile(RecoveryJob& job) : _job(job) {}

    DurableMappedFile* fileFor(const DecodedEntry& entry) {
        const int fileNo = entry.e->getFileNo();
        if (fileNo == _fileNo && _dbName == entry.dbName)
            return _file;

        if (_job._recovering) {
            massert(17520,
                    "journal recover: the journal names a data file outside the data directory: database part '" +
                        std::string(entry.dbName) + "'",
                    dbNameStaysInsideDataDirectory(entry.dbName));
        }
        if (!_job._recovering) {
            // The caller holds the registry lock shared: the era is stable.
            const int era = TelvoFile::mapEra();
            for (const FoundDataFile& known : _job._foundDataFiles) {
                if (known.file != nullptr && known.mapEra == era && known.fileNo == fileNo &&
                    known.dbName == entry.dbName && known.dbpath == storageGlobalParams.dbpath)
                    return remember(entry, known.file);
            }
        }
        const std::string fn = dataFileName(entry.dbName, fileNo);
        DurableMappedFile* found = nullptr;
        {
            MappedFilesSharedLock lk;
            if (TelvoFile* file = TelvoFile::fileByPath(fn)) {
                verify(file->isDurableMappedFile());
                found = static_cast<DurableMappedFile*>(file);
                if (!_job._recovering && fs::path(storageGlobalParams.dbpath).is_absolute()) {
                    _job._foundDataFiles[_job._nextFoundDataFile] = {storageGlobalParams.dbpath, entry.dbName, fileNo,
                                                                     TelvoFile::mapEra(), found};
                    _job._nextFoundDataFile = (_job._nextFoundDataFile + 1) % kFoundDataFiles;
                }
            }
        }
        if (found == nullptr) {
            if (!_job._recovering) {
                log() << "journal error applying writes, file " << fn << " is not open";
                verify(false);
            }
            auto sp = std::make_shared<DurableMappedFile>();
            verify(sp->open(fn, false));
            _job._mmfs.push_back(sp);
            found = sp.get();
        }
        return remember(entry, found);
    }

    // After recovery's files were closed.
    void forget() {
        _file = nullptr;
        _fileNo = -1;
        _dbName.clear();
    }

private:
    DurableMappedFile* remember(const DecodedEntry& entry, DurableMappedFile* file) {
        _file = file;
        _dbName = entry.dbName;
        _fileNo = entry.e->getFileNo();
        return _file;
    }

    RecoveryJob& _job;
    DurableMappedFile* _file = nullptr;
    std::string _dbName;
    int _fileNo = -1;
};

RecoveryJob& RecoveryJob::get() {
    // Never destroyed: exit handlers may still flush through it.
    static RecoveryJob* const job = new RecoveryJob;
    return *job;
}

RecoveryJob::RecoveryJob() = default;

RecoveryJob::~RecoveryJob() = default;

void RecoveryJob::writeEntry(LastFile& last, const DecodedEntry& entry) {
    verify(entry.e);
    verify(entry.dbName);
    verify((size_t)strnlen(entry.dbName, MaxDatabaseNameLen) < MaxDatabaseNameLen);
    DurableMappedFile* mmf = last.fileFor(entry);
    // Copied out of the packed entry: the log stream takes its operands by
    // reference, and a reference to a packed field may be misaligned.
    const std::uint32_t ofs = entry.e->ofs;
    const std::uint32_t len = entry.e->len;
    const std::uint64_t end = std::uint64_t{ofs} + len;
    if (end > mmf->length()) {
        if (_recovering) {
            // Kept as the journal's own rule (a file may have shrunk since),
            // but never silent: nothing past the end of a file is written.
            log() << "recover skipping write past end of file " << mmf->filename() << " ofs:" << ofs
                  << " len:" << len << " file length:" << mmf->length();
            return;
        }
        massertFailed(13622, "Trying to write past end of file in WRITETODATAFILES");
    }
    verify(mmf->view_write());
    verify(entry.e->srcData());
    std::memcpy(static_cast<char*>(mmf->view_write()) + ofs, entry.e->srcData(), len);
    journalStats.current()._writeToDataFilesBytes += len;
}

void RecoveryJob::applyOne(mutex::Guard& held, LastFile& last, const DecodedEntry& entry, bool apply, bool dump) {
    if (entry.e) {
        if (dump) {
            std::stringstream ss;
            ss << "  BASICWRITE " << std::setw(20) << entry.dbName << '.';
            if (entry.e->isNsSuffix())
                ss << "ns";
            else
                ss << std::setw(2) << entry.e->getFileNo();
            ss << ' ' << std::setw(6) << entry.e->len << ' ' << "  " << hexDumpText(entry.e->srcData(), entry.e->len);
            log() << ss.str();
        }
        if (apply)
            writeEntry(last, entry);
    } else if (entry.op) {
        if (dump)
            log() << "  OP " << entry.op->toString();
        if (apply) {
            if (entry.op->requiresFilesClosed()) {
                closeFilesLocked(held);
                last.forget();
            }
            entry.op->replay();
        }
    }
}

void RecoveryJob::applySection(mutex::Guard& held, const std::vector<DecodedEntry>& entries) {
    const bool apply = !durOptionSet(StorageGlobalParams::DurVerifyOnly);
    const bool dump = durOptionSet(StorageGlobalParams::DurDumpRecovery);
    if (dump)
        log() << "BEGIN section";
    LastFile last(*this);
    verify(mappedFilesLock().threadState() != 0);
    for (const DecodedEntry& entry : entries)
        applyOne(held, last, entry, apply, dump);
    if (dump)
        log() << "END section";
}

void RecoveryJob::handleSection(const JSectHeader* h, const void* body, unsigned len, const JSectFooter* f) {
    massert(13594, "journal checksum doesn't match", processSection(h, body, len, f));
}

bool RecoveryJob::processSection(const JSectHeader* h, const void* body, unsigned len, const JSectFooter* f) {
    MappedFilesSharedLock lk;
    mutex::Guard guard(_mx);

    const std::uint64_t seqNumber = h->seqNumber;  // out of the packed header
    if (_recovering && seqNumber + LsnSlackMillis < _lastDataSyncedFromLastRun) {
        if (seqNumber != _lastSeqMentionedInConsoleLog) {
            ++sectionSkipMessages;
            if (sectionSkipMessages < 10) {
                log() << "recover skipping application of section seq:" << seqNumber
                      << " < lsn:" << _lastDataSyncedFromLastRun;
            } else if (sectionSkipMessages == 10) {
                log() << "recover skipping application of section more...";
            }
            _lastSeqMentionedInConsoleLog = seqNumber;
        }
        return true;
    }

    // The checksum is checked before anything in the body is decoded: the
    // bytes of a section torn by a crash are then never interpreted, and
    // the caller can tell a torn section from a whole one that is broken.
    if (_recovering) {
        verify(((const char*)h) + sizeof(JSectHeader) == body);
        if (!f->checkHash(h, len + sizeof(JSectHeader)))
            return false;
    }

    SectionReader reader(*h, body, len, _recovering);
    decodedEntries.clear();
    while (!reader.atEof()) {
        decodedEntries.emplace_back();
        reader.next(decodedEntries.back());
    }

    applySection(guard, decodedEntries);
    return true;
}

namespace {

thread_local bool closingRecoveredFilesOnThisThread = false;

}  // namespace

bool RecoveryJob::closingRecoveredFiles() {
    return closingRecoveredFilesOnThisThread;
}

void RecoveryJob::closeFilesLocked(mutex::Guard& held) {
    // A commit holds the flush lock while it waits for the job's mutex, and
    // a flush takes the flush lock: the job's mutex is let go while the
    // files are flushed. In recovery the registry lock, held exclusively,
    // keeps every other section out meanwhile; the files are dropped only
    // after the flush, with the mutex held again.
    held.underlying().unlock();
    TelvoFile::flushAll(true);
    held.underlying().lock();
    // The files' destructors close them, and throw nothing.
    closingRecoveredFilesOnThisThread = _recovering;
    _mmfs.clear();
    closingRecoveredFilesOnThisThread = false;
}

void RecoveryJob::closeFiles() {
    mutex::Guard guard(_mx);
    closeFilesLocked(guard);
}

bool RecoveryJob::processFileBuffer(const void* bytes, unsigned long long length, const std::string& fileName,
                                    bool lastFile) {
    const bool dump = durOptionSet(StorageGlobalParams::DurDumpRecovery);
    try {
        BufReader br(bytes, length);
        JHeader h;
        br.read(h);
        uassertJournalHeaderReadable(h);
        // Fields of the packed records are copied into plain values before
        // they reach the log stream, which binds references to them.
        const std::uint64_t fileId = h.fileId;
        if (dump)
            log() << "JHeader::fileId=" << fileId;

        while (!br.atEof()) {
            JSectHeader sh;
            br.peek(sh);
            const std::uint64_t sectionFileId = sh.fileId;
            if (sectionFileId != fileId) {
                if (dump) {
                    const std::uint64_t seqNumber = sh.seqNumber;
                    log() << "Ending processFileBuffer at differing fileId want:" << fileId
                          << " got:" << sectionFileId;
                    log() << "  sect len:" << sh.sectionLen() << " seqnum:" << seqNumber;
                }
                return true;
            }
            // A header of this file whose length frames no section (shorter
            // than its own framing, or wrapping when padded) is corruption,
            // not a torn write: refuse it rather than guess where the next
            // section starts.
            const unsigned paddedLen = sh.sectionLenWithPadding();
            massert(13533,
                    "problem processing journal file during recovery: invalid section length " +
                        std::to_string(sh.sectionLen()),
                    sh.sectionLen() >= kSectionFramingBytes && paddedLen >= sh.sectionLen());
            const std::size_t sectionOffset = br.offset();
            const char* section = static_cast<const char*>(br.skip(paddedLen));
            const auto* footer = reinterpret_cast<const JSectFooter*>(section + sh.sectionLen() - sizeof(JSectFooter));
            if (!processSection(reinterpret_cast<const JSectHeader*>(section), section + sizeof(JSectHeader),
                                sh.sectionLen() - kSectionFramingBytes, footer)) {
                // Each section is synced before its commit is acknowledged
                // and before the next section is written. A torn section
                // with nothing of its file after it was therefore the write
                // in flight at the crash, never acknowledged: the journal
                // ends before it. Anywhere else it is damage to
                // acknowledged commits.
                massert(13594, "journal checksum doesn't match", lastFile && !holdsSectionOfFile(br, fileId));
                log() << "recover: the last section of " << fileName << " (at offset " << sectionOffset
                      << ") is torn, its commit was never acknowledged; the journal ends before it";
                return true;
            }
            killCurrentOp.checkForInterrupt(false);
        }
        return false;
    } catch (const BufReader::eof&) {
        if (dump)
            log() << "ABRUPT END";
        return true;
    }
}

bool RecoveryJob::processJournalFile(const fs::path& path, bool lastFile) {
    log() << "recover " << path.string();
    try {
        if (fs::file_size(path) == 0) {
            log() << "recover info " << path.string() << " has zero length";
            return true;
        }
    } catch (const std::exception&) {
        log() << "recover exception checking filesize";
    }

    MemoryMappedFile journalFile;
    const void* view = journalFile.map(path.string().c_str(), MemoryMappedFile::READONLY | MemoryMappedFile::SEQUENTIAL);
    massert(13544, "recover error couldn't open " + path.string(), view != nullptr);
    return processFileBuffer(view, journalFile.length(), path.string(), lastFile);
}

void RecoveryJob::run(const std::vector<fs::path>& files) {
    log() << "recover begin";
    MappedFilesExclusiveLock lk;
    _recovering = true;
    try {
        _lastDataSyncedFromLastRun = readLsnFile();
        log() << "recover lsn: " << _lastDataSyncedFromLastRun;

        for (std::size_t i = 0; i < files.size(); ++i) {
            const bool lastFile = i + 1 == files.size();
            const bool abrupt = processJournalFile(files[i], lastFile);
            if (abrupt && !lastFile) {
                log() << "recover error: abrupt end to file " << files[i].string()
                      << ", yet it isn't the last journal file";
                closeFiles();
                uassertFailed(13535, "recover abrupt journal file end");
            }
        }
        closeFiles();

        if (durOptionSet(StorageGlobalParams::DurVerifyOnly)) {
            uassertFailed(13545, "--durOptions " + std::to_string(StorageGlobalParams::DurVerifyOnly) +
                                     " (scan only) specified");
        }

        log() << "recover cleaning up";
        // The data files hold every write (closing flushed them): the lock
        // file says so before the journal goes, so that a stop from here on
        // leaves either the journal or a clean lock file.
        markDataDirectoryClean();
        removeJournalFiles();
        log() << "recover done";
        journalCleanupAllowed = true;
        _recovering = false;
    } catch (...) {
        // The journal stays for the next attempt; recovery's own files are
        // not left open behind a failed start-up, and later commits must not
        // run in recovery mode.
        closeFiles();
        _recovering = false;
        throw;
    }
}

unsigned long long readLsnFile() {
    const fs::path lsnPath = lsnFilePath();
    if (!fs::exists(lsnPath)) {
        log() << "info no lsn file in journal/ directory";
        return 0;
    }
    try {
        File f;
        f.open(lsnPath.string().c_str());
        verify(f.is_open());
        if (f.len() == 0) {
            log() << "info lsn file is zero bytes long";
            return 0;
        }
        LSNFile L;
        f.read(0, reinterpret_cast<char*>(&L), sizeof(L));
        if (f.bad())
            throw std::runtime_error("read of " + lsnPath.string() + " failed");
        return L.get();
    } catch (const std::exception& e) {
        uassertFailed(13611, std::string("can't read lsn file in journal directory : ") + e.what());
    }
}

std::vector<fs::path> listJournalFiles(const fs::path& dir) {
    std::map<unsigned long long, fs::path> byNumber;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string fileName = entry.path().filename().string();
        if (!fileName.starts_with(kJournalFilePrefix))
            continue;
        unsigned long long n = 0;
        for (std::size_t i = fileName.find('_') + 1; i < fileName.size() && fileName[i] >= '0' && fileName[i] <= '9';
             ++i)
            n = n * 10 + static_cast<unsigned>(fileName[i] - '0');
        uassert(13531, "unexpected files in journal directory " + dir.string() + " : " + fileName,
                byNumber.emplace(n, entry.path()).second);
    }

    std::vector<fs::path> files;
    for (const auto& [n, path] : byNumber) {
        uassert(13532,
                "unexpected file in journal directory " + dir.string() + " : " + path.filename().string() +
                    " : can't find its preceding file",
                files.empty() || byNumber.count(n - 1) != 0);
        files.push_back(path);
    }
    return files;
}

void recoverFromJournal() {
    verify(storageGlobalParams.dur);
    const fs::path dir = journalDirectoryPath();
    if (!fs::exists(dir)) {
        log() << "directory " << dir.string() << " does not exist, there will be no recovery startup step";
        journalCleanupAllowed = true;
        return;
    }
    const std::vector<fs::path> files = listJournalFiles(dir);
    if (files.empty()) {
        log() << "recover : no journal files present, no recovery needed";
        journalCleanupAllowed = true;
        return;
    }
    RecoveryJob::get().run(files);
}

void replayJournalAtStartup() {
    Lock::GlobalWrite lk;
    recoverFromJournal();
}

}  // namespace telvo::dur
