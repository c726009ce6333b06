/*
 * Implements the write-declaration interface with journaling off: declarations hand back the
 * caller's pointer, commit calls report that nothing was committed, and instance() supplies the
 * one shared object behind them all. Files that close go through onFileClosing(), which acts only
 * when the dur option is set.
 */
#include "telvo/db/dur.h"

#include "telvo/db/client.h"
#include "telvo/db/d_concurrency.h"
#include "telvo/db/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"

namespace telvo::dur {

namespace {

// Built before the entry point and never destroyed, so that declarations
// made while the process exits still find it.
NonDurableImpl* const nonDurableImpl = new NonDurableImpl;
DurableInterface* _impl = nonDurableImpl;

}  // namespace

DurableInterface::~DurableInterface() {
    log() << "ERROR warning ~DurableInterface not intended to be called";
}

DurableInterface& instance() {
    return *_impl;
}

void NonDurableImpl::createdFile(const std::string& filename, unsigned long long len) {
    (void)filename;
    (void)len;
}

void* NonDurableImpl::writingPtr(void* x, unsigned len) {
    (void)len;
    // Only the fact of a write is noted, on the calling thread's client; address and length are
    // dropped.
    cc().writeHappened();
    return x;
}

void NonDurableImpl::declareWriteIntent(void* x, unsigned len) {
    (void)x;
    (void)len;
    cc().writeHappened();
}

void* NonDurableImpl::writingAtOffset(void* buf, unsigned ofs, unsigned len) {
    (void)ofs;
    (void)len;
    return buf;
}

void* NonDurableImpl::writingRangesAtOffsets(void* buf,
                                             const std::vector<std::pair<long long, unsigned>>& ranges) {
    (void)ranges;
    return buf;
}

bool NonDurableImpl::awaitCommit() {
    return false;
}

bool NonDurableImpl::commitNow() {
    return false;
}

bool NonDurableImpl::commitIfNeeded(bool force) {
    (void)force;
    // Even a forced call answers false: no views were remapped, so writable pointers the caller
    // holds stay usable.
    return false;
}

bool NonDurableImpl::aCommitIsNeeded() const {
    return false;
}

// Flushes nothing; a caller that needs the data on disk must flush the mapped files itself, as
// dbexit() does.
void NonDurableImpl::syncDataAndTruncateJournal() {}

bool NonDurableImpl::isDurable() const {
    return false;
}

void onFileClosing() {
    if (!storageGlobalParams.dur)
        return;
    // The client test comes first, so a thread without one never reaches the lock query and must
    // pass the shutdown check below.
    if (hasCurrentClient() && Lock::isLocked()) {
        instance().commitIfNeeded(true);
        return;
    }
    verify(inShutdown());
}

}  // namespace telvo::dur
