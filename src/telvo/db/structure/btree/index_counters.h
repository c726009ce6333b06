// IndexCounters: the process-wide count of B-tree bucket accesses, split into
// hits (the bucket's memory was likely resident) and misses, reported as the
// "indexCounters" section of server status.
//
// globalIndexCounters is the one instance: null until the initializer
// "BtreeIndexCountersBlockSupported" runs, never destroyed. Every thread that
// searches a B-tree updates it without a lock; the counters are relaxed
// atomics, so no update is lost, but a reader may see the three counts at
// slightly different moments.
//
// generateSection produces the section's document, which the server-status
// reply carries under "indexCounters".
#pragma once

#include <atomic>
#include <cstdint>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONElement;

class IndexCounters {
public:
    static constexpr const char* kSectionName = "indexCounters";

    // Past this many accesses the counters start again from zero.
    static constexpr std::int64_t kAccessLimit = (std::int64_t{1} << 62) - 1;

    // residencyChecksSupported: whether the platform can tell whether memory
    // is resident; without it nothing is counted. Tests lower accessLimit to
    // reach the reset.
    explicit IndexCounters(bool residencyChecksSupported, std::int64_t accessLimit = kAccessLimit);

    IndexCounters(const IndexCounters&) = delete;
    IndexCounters& operator=(const IndexCounters&) = delete;

    // Counts a hit when the bucket at bucketAddress is likely resident, else
    // a miss; nothing when residency checks are not supported.
    void recordBucketAccess(const void* bucketAddress);

    // Counts a hit or a miss by the flag, whatever the platform supports.
    void recordAccess(bool hit);

    void resetCounters();

    bool includeByDefault() const {
        return true;
    }

    // The section document; the configuration element is not consulted.
    BSONObj generateSection(const BSONElement& configElement) const;

    bool residencyChecksSupported() const {
        return _residencyChecksSupported;
    }
    std::int64_t accesses() const {
        return _accesses.load(std::memory_order_relaxed);
    }
    std::int64_t hits() const {
        return _hits.load(std::memory_order_relaxed);
    }
    std::int64_t misses() const {
        return _misses.load(std::memory_order_relaxed);
    }
    int resets() const {
        return _resets.load(std::memory_order_relaxed);
    }

private:
    const bool _residencyChecksSupported;
    const std::int64_t _accessLimit;
    std::atomic<std::int64_t> _accesses{0};
    std::atomic<std::int64_t> _hits{0};
    std::atomic<std::int64_t> _misses{0};
    std::atomic<int> _resets{0};
};

extern IndexCounters* globalIndexCounters;

}  // namespace telvo
