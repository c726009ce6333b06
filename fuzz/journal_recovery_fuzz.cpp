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
#include <vector>

#include "fuzz_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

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

// The complete sections of this file's id, in order, walking the framing as
// recovery does: where each starts, and where its padding ends.
struct SectionSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

std::vector<SectionSpan> completeSections(const std::string& journal) {
    std::vector<SectionSpan> sections;
    if (journal.size() < sizeof(dur::JHeader))
        return sections;
    std::uint64_t fileId = 0;
    std::memcpy(&fileId, journal.data() + offsetof(dur::JHeader, fileId), sizeof(fileId));
    for (std::size_t at = sizeof(dur::JHeader); journal.size() - at >= sizeof(dur::JSectHeader);) {
        dur::JSectHeader header;
        std::memcpy(static_cast<void*>(&header), journal.data() + at, sizeof(header));
        const unsigned padded = header.sectionLenWithPadding();
        if (header.fileId != fileId || header.sectionLen() < dur::kSectionFramingBytes ||
            padded < header.sectionLen() || journal.size() - at < padded)
            break;
        sections.push_back({at, at + padded});
        at += padded;
    }
    return sections;
}

// True when the section's checksum and closing newlines hold.
bool hashHolds(const std::string& journal, const SectionSpan& span) {
    dur::JSectHeader header;
    std::memcpy(static_cast<void*>(&header), journal.data() + span.start, sizeof(header));
    const std::size_t hashed = header.sectionLen() - sizeof(dur::JSectFooter);
    dur::JSectFooter footer;
    std::memcpy(static_cast<void*>(&footer), journal.data() + span.start + hashed, sizeof(footer));
    return footer.checkHash(journal.data() + span.start, hashed);
}

// True when the journal's only damage a checksum shows is its last section,
// and only zeros follow that section to the end of the file.
bool onlyTheLastSectionIsTorn(const std::string& journal, const std::vector<SectionSpan>& sections) {
    if (sections.empty() || hashHolds(journal, sections.back()))
        return false;
    for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
        if (!hashHolds(journal, sections[i]))
            return false;
    }
    return journal.find_first_not_of('\0', sections.back().end) == std::string::npos;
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
    const std::vector<SectionSpan> sections = completeSections(journal);
    if (onlyTheLastSectionIsTorn(journal, sections) && !recover(scratch, journal.substr(0, sections.back().start)))
        std::abort();  // a torn last section refused the whole journal
    return 0;
}
