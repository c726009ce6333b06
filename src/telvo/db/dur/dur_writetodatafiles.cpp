/*
 * Copies committed bytes into the data files' write views by way of the recovery code, then lets
 * the private views fall back to the file pages by refreshing them. Bytes committed and time
 * elapsed since the previous pass decide how many files a remap covers, and a saved start index
 * makes successive passes continue around the registry. An optional check compares the two views
 * byte by byte and fails on the first file that differs. Journal statistics receive the time spent
 * in the writing and remapping steps.
 */
#include "telvo/db/dur/dur_writetodatafiles.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"
#include "telvo/util/mmap.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"

namespace telvo::dur {

std::atomic<std::uint64_t> bytesSinceRemap{0};

namespace {

// Microseconds of the previous remap pass; 0 at start.
unsigned long long lastRemapTime = 0;
// Where in the registry the next remap pass starts.
unsigned remapStart = 0;

// A full remap of every file is due after this long.
constexpr double kRemapAllMicros = 2000000.0;

// Detail lines logged for one file's mismatching bytes before "...".
constexpr int kMaxMismatchLines = 60;

bool durWriteOptionSet(int option) {
    return (storageGlobalParams.durOptions & option) != 0;
}

void remapPrivateViewImpl() {
    LOG(4) << "journal REMAPPRIVATEVIEW";

    verify(Lock::isW());
    // Refreshing a private view discards its copied pages. A declared write that is not yet
    // journaled exists only in those pages, so it would be lost.
    verify(!commitJob.hasWritten());

    const unsigned long long now = curTimeMicros64();
    // The share grows with time since the last pass: half a second gives 0.25. On the first pass
    // lastRemapTime is 0, so the quotient is huge and the cap on count below selects every file.
    double fraction = durWriteOptionSet(StorageGlobalParams::DurAlwaysRemap)
                          ? 1.0
                          : static_cast<double>(now - lastRemapTime) / kRemapAllMicros;
    lastRemapTime = now;

    MappedFilesExclusiveLock lk;
    std::set<TelvoFile*>& files = TelvoFile::registeredFiles();
    const unsigned n = static_cast<unsigned>(files.size());
    if (n == 0)
        return;

    const double f = static_cast<double>(bytesSinceRemap.load()) / static_cast<double>(kRemapAllBytes);
    if (f > fraction)
        fraction = f;
    // Reset only once there are files to remap; the return above keeps the committed volume
    // counted for a later pass.
    bytesSinceRemap = 0;

    const double share = n * fraction;
    // At least one file and at most n. With 10 files, 0.5 seconds give a share of 2.5 and so 2
    // files; 52428800 committed bytes raise the fraction to 0.5 and the count to 5.
    const unsigned count = share < 1.0 ? 1u : share > n ? n : static_cast<unsigned>(share);

    auto it = files.begin();
    // Files may have closed since remapStart was stored, so it is reduced modulo the present n to
    // keep the iterator inside the set.
    for (unsigned i = 0; i < remapStart % n; ++i)
        ++it;
    const unsigned startedAt = remapStart;
    remapStart = (remapStart + count) % n;

    Timer t;
    for (unsigned i = 0; i < count; ++i) {
        TelvoFile* mf = *it;
        if (mf->isDurableMappedFile()) {
            DurableMappedFile* mmf = static_cast<DurableMappedFile*>(mf);
            verify(mmf);
            // Files that are not durable or have nothing to drop still use up a place in count, so
            // a pass may refresh fewer files than it logs.
            if (mmf->needsRemap()) {
                mmf->needsRemap() = false;
                mmf->refreshPrivateView();
            }
        }
        if (++it == files.end())
            it = files.begin();
    }
    LOG(2) << "journal REMAPPRIVATEVIEW done startedAt: " << startedAt << " n:" << count << ' ' << t.millis()
           << "ms";
}

// Lower-case hexadecimal, at least width digits.
std::string paddedHexText(unsigned long long value, int width = 1) {
    std::stringstream ss;
    ss << std::hex << std::setw(width) << std::setfill('0') << value;
    return ss.str();
}

// Logs where the two views of one file differ and raises 13599.
[[noreturn]] void reportMismatch(DurableMappedFile* mmf, const unsigned char* priv, const unsigned char* file,
                                 unsigned len) {
    log() << "DurParanoid mismatch in " << mmf->filename();
    int mismatches = 0;
    long long previous = -1;
    long long low = -1;
    long long high = -1;
    for (unsigned i = 0; i < len; ++i) {
        if (priv[i] == file[i])
            continue;
        // A gap between differing offsets gets an empty log line, so separate runs can be told
        // apart.
        if (previous >= 0 && previous != static_cast<long long>(i) - 1)
            log() << "";
        ++mismatches;
        if (mismatches < kMaxMismatchLines) {
            if (mismatches == 1)
                log() << "ofs % 628 = 0x" << paddedHexText(i % 628);
            std::stringstream line;
            line << "mismatch ofs:" << paddedHexText(i) << "\tfilemap:" << paddedHexText(file[i], 2)
                 << "\tprivmap:" << paddedHexText(priv[i], 2);
            // Only visible ASCII is echoed as a character; a space or control byte appears in
            // hexadecimal alone.
            if (priv[i] > 32 && priv[i] <= 126)
                line << '\t' << static_cast<char>(priv[i]);
            log() << line.str();
        } else if (mismatches == kMaxMismatchLines) {
            log() << "...";
        }
        if (low < 0)
            low = i;
        high = i;
        previous = i;
    }
    // The range runs from the first to the last differing byte, including equal bytes between
    // runs, so its length can exceed the number of mismatches.
    log() << "journal error warning views mismatch " << mmf->filename() << ' ' << paddedHexText(low) << ".."
          << paddedHexText(high)
          << " len:" << paddedHexText(high - low + 1);
    log() << "priv loc: " << static_cast<const void*>(priv + low) << ' ';
    massertFailed(13599, "Written data does not match in-memory view. Missing WriteIntent?");
}

}  // namespace

void writeToDataFiles(const JSectHeader& h, const AlignedBuilder& uncompressed) {
    // The registry lock before the flush lock, as a flush takes them: the
    // section's writes look their files up under the registry lock.
    MappedFilesSharedLock mappedFiles;
    mutex::Guard lk(viewFlushMutex());
    Timer t;
    LOG(3) << "journal WRITETODATAFILES 1";
    // The uncompressed body is passed, since entries are parsed from it directly. An exception
    // leaves here before the statistics are updated, and the guards release both locks.
    RecoveryJob::get().handleSection(&h, uncompressed.buf(), uncompressed.len(), nullptr);
    LOG(3) << "journal WRITETODATAFILES 2";
    const unsigned long long micros = t.micros();
    journalStats.current()._writeToDataFilesMicros += micros;
    LOG(2) << "journal WRITETODATAFILES " << micros / 1000 << "ms";
}

void remapPrivateView() {
    Timer t;
    remapPrivateViewImpl();
    journalStats.current()._remapPrivateViewMicros += t.micros();
}

void paranoidMapCheck() {
    if (!durWriteOptionSet(StorageGlobalParams::DurParanoid))
        return;

    static unsigned calls = 0;
    Timer t;
    unsigned long long bytes = 0;
    {
        MappedFilesSharedLock lk;
        for (TelvoFile* mf : TelvoFile::registeredFiles()) {
            if (!mf->isDurableMappedFile())
                continue;
            DurableMappedFile* mmf = static_cast<DurableMappedFile*>(mf);
            const auto* priv = static_cast<const unsigned char*>(mmf->privateView());
            const auto* file = static_cast<const unsigned char*>(mmf->view_write());
            if (priv == nullptr || file == nullptr)
                continue;
            bytes += mmf->length();
            // The comparison and the reported offsets use unsigned, so a length that does not fit
            // must stop here rather than be cut short.
            verify(mmf->length() == (unsigned)mmf->length());
            const unsigned len = static_cast<unsigned>(mmf->length());
            if (std::memcmp(priv, file, len) != 0)
                reportMismatch(mmf, priv, file, len);
        }
    }
    if (++calls % 16 == 0) {
        log() << "DurParanoid map check " << t.millis() << "ms for " << bytes / (1024 * 1024) << "MB";
        ++calls;
    }
}

}  // namespace telvo::dur
