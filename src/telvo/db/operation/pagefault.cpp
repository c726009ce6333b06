/*
 * Ties page-fault retries to the thread's client, which holds one pointer to the active section. A
 * section registers itself there, a suspending scope swaps in null and later restores what it
 * found, and a new exception charges a lap to the section it finds. The exception carries the
 * record and the mapped files' era to touch, which runs after the unwinding.
 */
#include "telvo/db/operation/pagefault.h"

#include <atomic>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

constexpr unsigned long long kAlreadyLockedLogIntervalSeconds = 20;

// When the "will not yield" line was last written, in seconds; one stamp for
// the whole process.
std::atomic<unsigned long long> lastAlreadyLockedLogSeconds{0};

constinit RegisteredHook<RecordTouchFunction> recordTouch;

void noteSectionWillNotYield() {
    if (globalLogLevel() <= 2)
        return;
    const unsigned long long now = curTimeMillis64() / 1000;
    unsigned long long last = lastAlreadyLockedLogSeconds.load(std::memory_order_relaxed);
    // A stamp of 0 means never written, so the first call passes. After a line at second 1000, a
    // call at 1019 is dropped and one at 1020 writes. The unsigned difference wraps to a huge
    // value if the clock was set back, which also writes.
    if (now - last < kAlreadyLockedLogIntervalSeconds && last != 0)
        return;
    if (!lastAlreadyLockedLogSeconds.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;  // another thread wrote it just now
    log() << "info PageFaultRetryableSection will not yield, already locked upon reaching";
}

}  // namespace

RecordTouchFunction setRecordTouchFunction(RecordTouchFunction touch) {
    return recordTouch.set(touch);
}

PageFaultRetryableSection::PageFaultRetryableSection() {
    Client& client = cc();
    if (client.getPageFaultRetryableSection() != nullptr)
        verifyFailed("cc()._pageFaultRetryableSection == 0", TELVO_SOURCE_FILE, __LINE__);
    // Unwinding to this section's caller would not release a lock taken earlier, so touch would
    // run under it.
    if (Lock::isLocked()) {
        client.setPageFaultRetryableSection(nullptr);
        noteSectionWillNotYield();
        return;
    }
    client.setPageFaultRetryableSection(this);
    client.clearWrittenThisPass();
}

PageFaultRetryableSection::~PageFaultRetryableSection() {
    cc().setPageFaultRetryableSection(nullptr);
}

// Nested scopes save and restore null; the outermost one brings the section back.
NoPageFaultsAllowed::NoPageFaultsAllowed() : _saved(cc().getPageFaultRetryableSection()) {
    cc().setPageFaultRetryableSection(nullptr);
}

NoPageFaultsAllowed::~NoPageFaultsAllowed() {
    cc().setPageFaultRetryableSection(_saved);
}

PageFaultException::PageFaultException(const Record* record)
    : _era(TelvoFile::mapEra()), _record(record) {
    Client& client = cc();
    if (!client.allowedToThrowPageFaultException())
        verifyFailed("cc().allowedToThrowPageFaultException()", TELVO_SOURCE_FILE, __LINE__);
    // Constructing the object counts the lap, thrown or not. The check above comes first because
    // outside a section there is no pointer to follow.
    ++client.getPageFaultRetryableSection()->_laps;
    LOG(2) << "PageFaultException thrown";
}

void PageFaultException::touch() {
    if (Lock::isLocked())
        warning() << "PageFaultException::touch happening with a lock";
    MappedFilesSharedLock lk;
    // Compared under the registry lock, so that no file closes between the
    // check and the read.
    if (_era == TelvoFile::mapEra()) {
        if (const RecordTouchFunction touch = recordTouch.get())
            touch(_record);
    } else {
        LOG(2) << "era changed";
    }
}

}  // namespace telvo
