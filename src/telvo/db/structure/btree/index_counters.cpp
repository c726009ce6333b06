/*
 * Turns bucket accesses into relaxed atomic counts and reports them as one document. Record's
 * residency test makes a bucket address a hit or a miss, recordAccess adds it and starts all
 * counts anew past the limit, and generateSection reads them back.
 */
#include "telvo/db/structure/btree/index_counters.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/util/processinfo.h"

namespace telvo {

IndexCounters* globalIndexCounters = nullptr;

// ProcessInfo answers residency support by itself, with no machine
// description ("SystemInfo") to wait for, so the counters need only exist
// before any index is opened.
TELVO_INITIALIZER_GENERAL(BtreeIndexCountersBlockSupported, TELVO_DEFAULT_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    // A second run of the initializer keeps the existing instance and its counts.
    if (globalIndexCounters == nullptr)
        globalIndexCounters = new IndexCounters(ProcessInfo::pageResidencyCheckSupported());
    return Status::OK();
}

IndexCounters::IndexCounters(bool residencyChecksSupported, std::int64_t accessLimit)
    : _residencyChecksSupported(residencyChecksSupported), _accessLimit(accessLimit) {}

void IndexCounters::recordBucketAccess(const void* bucketAddress) {
    if (!_residencyChecksSupported)
        return;
    recordAccess(Record::blockLikelyInMemory(bucketAddress));
}

void IndexCounters::recordAccess(bool hit) {
    (hit ? _hits : _misses).fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the count before this access: with a limit of 2, the fourth access sees 3
    // and resets. That access is wiped as well, so the counts restart from 0, not 1.
    if (_accesses.fetch_add(1, std::memory_order_relaxed) > _accessLimit)
        resetCounters();
}

void IndexCounters::resetCounters() {
    _resets.fetch_add(1, std::memory_order_relaxed);
    _accesses.store(0, std::memory_order_relaxed);
    _hits.store(0, std::memory_order_relaxed);
    _misses.store(0, std::memory_order_relaxed);
}

BSONObj IndexCounters::generateSection(const BSONElement&) const {
    BSONObjBuilder b;
    if (!_residencyChecksSupported) {
        b.append("note", "not supported on this platform");
        return b.obj();
    }
    // Read once, so that the zero test and the division below use the same value even if another
    // thread resets in between.
    const std::int64_t accessCount = accesses();
    const std::int64_t missCount = misses();
    b.appendFittingNumber("accesses", accessCount);
    b.appendFittingNumber("hits", hits());
    b.appendFittingNumber("misses", missCount);
    b.append("resets", resets());
    b.append("missRatio", accessCount ? static_cast<double>(missCount) / static_cast<double>(accessCount) : 0.0);
    return b.obj();
}

}  // namespace telvo
