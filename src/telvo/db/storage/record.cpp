/*
 * Estimates whether the page under a record is in memory and decides what an access does when it
 * is not. The inline check in the header asks the calling thread's page cache first; a miss comes
 * here, where the page history and then the operating system are asked. A page still judged absent
 * is counted, after which the access either throws a page fault that carries the record or goes on
 * and reads the page in place.
 */
#include "telvo/db/storage/record.h"

#include <atomic>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/page_residency.h"
#include "telvo/util/processinfo.h"

namespace telvo {

RecordCounters recordCounters;

namespace {

// An operation that has run longer is not started again for a page fault.
constexpr long long kMaxMillisBeforeFault = 50;

// Keeps touch's read from being left out.
std::atomic<int> touchSum{0};

std::uintptr_t addressOf(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// The page faults thrown below bring their record in through Record::touch.
const bool recordTouchRegistered = [] {
    setRecordTouchFunction([](const Record* record) { record->touch(); });
    return true;
}();

}  // namespace

void RecordCounters::append(BSONObjBuilder& b) const {
    b.appendFittingNumber("accessesNotInMemory", accessesNotInMemory.load());
    b.appendFittingNumber("pageFaultExceptionsThrown", pageFaultExceptionsThrown.load());
}

bool Record::blockLikelyInMemory(const void* address) {
    return residency::threadPageCacheSeenQuickly(addressOf(address)) || unseenBlockLikelyInMemory(address);
}

bool Record::unseenBlockLikelyInMemory(const void* address) {
    const std::uintptr_t a = addressOf(address);
    const std::uint64_t region = a >> residency::kRegionShift;
    // The page number modulo 64 picks the bit within the region's history: page 130 gives bit 2.
    const int bit = static_cast<int>((a >> residency::kPageShift) & 63);
    if (residency::pageHistoryOf(region).access(region, bit, false))
        return true;
    // Where the system cannot be asked, a page the history does not know counts as absent.
    if (!pageResidencyChecksSupported)
        return false;
    return ProcessInfo::isPageResident(address);
}

bool Record::likelyResident() const {
    return blockLikelyInMemory(_data);
}

// The history's answer is dropped on purpose: this path only leaves a note, so it neither counts
// an access nor throws.
const Record* Record::accessed() const {
    const std::uintptr_t a = addressOf(_data);
    if (!residency::threadPageCacheSeenQuickly(a)) {
        const std::uint64_t region = a >> residency::kRegionShift;
        const int bit = static_cast<int>((a >> residency::kPageShift) & 63);
        residency::pageHistoryOf(region).access(region, bit, true);
    }
    return this;
}

BSONObj Record::accessedObject() const {
    return BSONObj(accessed()->_data);
}

void Record::ensureUnseenResident() const {
    if (unseenBlockLikelyInMemory(_data))
        return;
    Client& c = requireClient();
    // Counted before the two exits below, so this number also includes accesses that do not throw.
    recordCounters.accessesNotInMemory.fetch_add(1);
    // Only an operation that the operation layer can retry, and that has not
    // run long, is interrupted by a page fault; every other access reads the
    // page here.
    if (!c.allowedToThrowPageFaultException())
        return;
    // The limit is exclusive: at 50 ms the fault is still thrown, at 51 ms the page is read here.
    // Without a current operation there is no time to compare, and the fault is thrown.
    if (CurOp* op = c.curop(); op && op->elapsedMillis() > kMaxMillisBeforeFault)
        return;
    recordCounters.pageFaultExceptionsThrown.fetch_add(1);
    throw PageFaultException(this);
}

void Record::touch() const {
    // Reads the field directly, since the accessor could itself throw a page fault. A record of 16
    // bytes or less has no data byte to read.
    if (_lengthWithHeaders > HeaderSize)
        touchSum.fetch_add(_data[0], std::memory_order_relaxed);
}

BSONObj Record::toObject() const {
    ensureResident();
    return BSONObj(_data);
}

Record* DiskLoc::rec() const {
    return CurrentLocations::recordOnce(*this, "a() != -1");
}

DeletedRecord* DiskLoc::drec() const {
    return reinterpret_cast<DeletedRecord*>(CurrentLocations::recordOnce(*this, "_a != -1"));
}

Extent* DiskLoc::ext() const {
    return CurrentLocations().ext(*this);
}

BSONObj DiskLoc::obj() const {
    return CurrentLocations().documentRec(*this)->accessedObject();
}

}  // namespace telvo
