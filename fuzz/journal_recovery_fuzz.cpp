// Fuzz target: untrusted bytes as the one journal file of an unclean stop.
// Recovery runs in-process, under the global write lock as at start-up,
// against a scratch data directory holding a small .ns file and data files;
// a refused journal is the library's exception, which start-up reports.
// Nothing may crash, read outside the journal or write outside the
// directory.
//
// One refusal is itself a fault: every section is synced before its commit
// is acknowledged, so a last section with a bad checksum, followed by
// nothing but zeros, was never acknowledged and marks the end of the
// journal. When recovery refuses such an input for its checksum (13594) but
// accepts the same journal without its last section, the target aborts. A
// last section whose checksum holds but whose body is broken (15874) may
// have been acknowledged, and is refused.
//
// A journal may ask for a file of any length; the process's file-size limit
// keeps such a file from filling the disk (the write fails instead).

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "telvo/db/d_concurrency.h"
#include "telvo/db/dur_journal.h"
#include "telvo/db/dur_journalformat.h"
#include "telvo/db/dur_recover.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/util/assert_util.h"

namespace {

using namespace telvo;

constexpr rlim_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr std::size_t kSmallFileBytes = 16 * 1024;
constexpr int kChecksumMismatchCode = 13594;

// The code of the refusal, or nothing when recovery went through. Every
// run starts from a fresh data directory.
std::optional<int> recover(const fuzz::ScratchDir& scratch, const std::string& journal) {
    scratch.clear();
    std::filesystem::create_directories(scratch.path() / "journal");
    fuzz::writeWholeFile(scratch.path() / "journal" / "j._0", journal);
    for (const char* name : {"test.ns", "test.0", "local.0"})
        fuzz::writeWholeFile(scratch.path() / name, std::string(kSmallFileBytes, '\0'));

    dur::journalCleanupAllowed = false;
    try {
        Lock::GlobalWrite lk;
        dur::recoverFromJournal();
    } catch (const DBException& e) {
        return e.getCode();
    } catch (const std::exception&) {
        return 0;
    }
    return std::nullopt;
}

// Where the last complete section of this file's id starts, walking the
// framing as recovery does, and where its padding ends; {0, 0} when there is
// none.
struct SectionSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

SectionSpan lastSection(const std::string& journal) {
    SectionSpan last;
    if (journal.size() < sizeof(dur::JHeader))
        return last;
    std::uint64_t fileId = 0;
    std::memcpy(&fileId, journal.data() + offsetof(dur::JHeader, fileId), sizeof(fileId));
    for (std::size_t at = sizeof(dur::JHeader); journal.size() - at >= sizeof(dur::JSectHeader);) {
        dur::JSectHeader header;
        std::memcpy(static_cast<void*>(&header), journal.data() + at, sizeof(header));
        const unsigned padded = header.sectionLenWithPadding();
        if (header.fileId != fileId || header.sectionLen() < dur::kSectionFramingBytes ||
            padded < header.sectionLen() || journal.size() - at < padded)
            break;
        last = {at, at + padded};
        at += padded;
    }
    return last;
}

// True when the section at span is torn: its checksum or closing newlines
// are wrong, and only zeros follow it to the end of the file.
bool isTornEnd(const std::string& journal, const SectionSpan& span) {
    dur::JSectHeader header;
    std::memcpy(static_cast<void*>(&header), journal.data() + span.start, sizeof(header));
    const std::size_t hashed = header.sectionLen() - sizeof(dur::JSectFooter);
    dur::JSectFooter footer;
    std::memcpy(static_cast<void*>(&footer), journal.data() + span.start + hashed, sizeof(footer));
    if (footer.checkHash(journal.data() + span.start, hashed))
        return false;
    return journal.find_first_not_of('\0', span.end) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kMaxFileBytes, kMaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch("journal");
    storageGlobalParams.dbpath = scratch.path().string();
    storageGlobalParams.dur = true;

    const std::string journal(reinterpret_cast<const char*>(data), size);
    const std::optional<int> refused = recover(scratch, journal);
    if (refused != kChecksumMismatchCode)
        return 0;
    const SectionSpan last = lastSection(journal);
    if (last.start > 0 && isTornEnd(journal, last) && !recover(scratch, journal.substr(0, last.start)))
        std::abort();  // a torn last section refused the whole journal
    return 0;
}
