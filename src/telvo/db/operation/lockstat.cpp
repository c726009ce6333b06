/*
 * Keeps two arrays of four counters, one for time spent acquiring and one for time held, both
 * indexed by the mode order R, W, r, w. A mode character is turned into an index by mapNo, and the
 * reports turn indexes back into characters through kModeNames. Additions, loads and stores are
 * relaxed because a counter stands alone and no other data is published through it.
 */
#include "telvo/db/operation/lockstat.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The order must agree with mapNo, and R/W and r/w must stay neighbours because appendModePairs
// walks the array two at a time.
constexpr char kModeNames[LockStat::kNumModes] = {'R', 'W', 'r', 'w'};

// Loads both counters of a pair once, so the test for zero and the appended values agree even
// while other threads add time. With r at 0 and w at 3 the pair gives "r: 0, w: 3"; with both at 0
// it is left out.
void appendModePairs(BSONObjBuilder& builder, const std::atomic<long long>* counters) {
    for (int first = 0; first < LockStat::kNumModes; first += 2) {
        const long long a = counters[first].load(std::memory_order_relaxed);
        const long long b = counters[first + 1].load(std::memory_order_relaxed);
        if (a == 0 && b == 0)
            continue;
        builder.append(StringData(&kModeNames[first], 1), a);
        builder.append(StringData(&kModeNames[first + 1], 1), b);
    }
}

}  // namespace

int LockStat::mapNo(char mode) {
    switch (mode) {
        case 'R':
            return 0;
        case 'W':
            return 1;
        case 'r':
            return 2;
        case 'w':
            return 3;
        default:
            fassertFailed(16146);
    }
}

char LockStat::nameFor(int index) {
    // The range check must come before the array access, since valid indexes end at kNumModes - 1.
    if (index < 0 || index >= kNumModes)
        fassertFailed(16339);
    return kModeNames[index];
}

// A period below one microsecond adds nothing, and adding it would only
// contend for the counter's cache line with every other thread that uses the
// same lock object; the mode is checked either way.
void LockStat::recordAcquireTimeMicros(char mode, long long micros) {
    std::atomic<long long>& counter = _timeAcquiring[mapNo(mode)];
    if (micros != 0)
        counter.fetch_add(micros, std::memory_order_relaxed);
}

void LockStat::recordLockTimeMicros(char mode, long long micros) {
    std::atomic<long long>& counter = _timeLocked[mapNo(mode)];
    if (micros != 0)
        counter.fetch_add(micros, std::memory_order_relaxed);
}

// Clears the counters one after another, so time added by another thread during the loop survives
// if it lands after that counter's store.
void LockStat::reset() {
    for (int i = 0; i < kNumModes; ++i) {
        _timeAcquiring[i].store(0, std::memory_order_relaxed);
        _timeLocked[i].store(0, std::memory_order_relaxed);
    }
}

long long LockStat::timeAcquiringMicros(char mode) const {
    return _timeAcquiring[mapNo(mode)].load(std::memory_order_relaxed);
}

long long LockStat::timeLockedMicros(char mode) const {
    return _timeLocked[mapNo(mode)].load(std::memory_order_relaxed);
}

BSONObj LockStat::report() const {
    BSONObjBuilder builder;
    {
        // The inner scope ends the sub-builder before the next sub-object is started in the same
        // parent buffer.
        BSONObjBuilder locked(builder.subobjStart("timeLockedMicros"));
        appendModePairs(locked, _timeLocked);
    }
    {
        BSONObjBuilder acquiring(builder.subobjStart("timeAcquiringMicros"));
        appendModePairs(acquiring, _timeAcquiring);
    }
    return builder.obj();
}

void LockStat::report(StringBuilder& builder) const {
    bool first = true;
    for (int i = 0; i < kNumModes; ++i) {
        const long long micros = _timeLocked[i].load(std::memory_order_relaxed);
        if (micros == 0)
            continue;
        // The heading waits for the first non-zero counter, which is why an unused lock writes
        // nothing at all.
        if (first)
            builder << "locks(micros)";
        first = false;
        builder << ' ' << kModeNames[i] << ':' << micros;
    }
}

}  // namespace telvo
