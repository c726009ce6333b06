// FailPoint: a named switch compiled into the code where a test may want the
// system to misbehave (time an operation out, interrupt it, fail a step). Each
// is a static object, off by default; while off, a check costs one plain
// read and one test of the active bit, inline, with no atomic operation.
// A switched-on fail point fires always or a given number of times and may
// carry a data document that the code at the fail point reads.
//
// Code at a fail point either asks once (`shouldFail`) or opens a block that
// reads the data:
//
//   ScopedFailPoint scoped(&someFailPoint);
//   while (scoped.checkOnce()) { ... scoped.getData() ... }
//
// Thread-safety: checks never lock; a check that goes past the fast test
// holds a counted reference until it is done. setMode and toBSON serialize on
// the fail point's mutex, and setMode waits until no reference is held, so
// the data never changes under a block that reads it.
#pragma once

#include <atomic>
#include <cstdint>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class FailPoint {
public:
    // A 32-bit integer underneath, so that a mode number from outside is a
    // value of the type whatever it is, and setMode can refuse it.
    enum Mode : std::int32_t { off = 0, alwaysOn = 1, random = 2, times = 3 };
    enum CheckResult { notActive = 0, activeOff = 1, activeOn = 2 };

    static constexpr std::uint32_t kActiveBit = 0x80000000u;
    // How long setMode sleeps between looks at the references still held.
    static constexpr int kReferencePollMillis = 50;

    FailPoint() = default;
    FailPoint(const FailPoint&) = delete;
    FailPoint& operator=(const FailPoint&) = delete;

    // The one-shot check: true when the fail point fires now.
    bool shouldFail() {
        if ((_state.load(std::memory_order_relaxed) & kActiveBit) == 0) [[likely]]
            return false;
        const CheckResult result = slowShouldFailOpenBlock();
        shouldFailCloseBlock();
        return result == activeOn;
    }

    // Opens a block: notActive without a reference; otherwise a reference is
    // held until shouldFailCloseBlock.
    CheckResult shouldFailOpenBlock() {
        if ((_state.load(std::memory_order_relaxed) & kActiveBit) == 0) [[likely]]
            return notActive;
        return slowShouldFailOpenBlock();
    }
    CheckResult slowShouldFailOpenBlock();
    void shouldFailCloseBlock() {
        _state.fetch_sub(1, std::memory_order_acq_rel);
    }

    // Valid while the caller holds a reference.
    const BSONObj& getData() const {
        return _data;
    }

    // Switches the fail point: value is the count for mode times. A mode
    // outside 0 to 3 is user assertion 16442 "mode not supported <mode>";
    // random, which no check can evaluate, is refused with user assertion
    // BadValue. After either the fail point is off with its previous mode,
    // count and data.
    void setMode(Mode mode, int value = 0, const BSONObj& extra = BSONObj());

    // {mode: <int>, data: <document>}.
    BSONObj toBSON();

private:
    void enableActiveBit();
    void disableActiveBit();

    std::atomic<std::uint32_t> _state{0};  // active bit and reference count
    std::atomic<int> _currentMode{off};
    std::atomic<std::int32_t> _remaining{0};
    BSONObj _data;
    mutex _modeLock{"failPointMutex"};
};

// One use of a fail point on the stack: the block runs at most once, and the
// reference it took is dropped when the guard goes.
class ScopedFailPoint {
public:
    explicit ScopedFailPoint(FailPoint* failPoint) : _failPoint(failPoint) {}
    ScopedFailPoint(const ScopedFailPoint&) = delete;
    ScopedFailPoint& operator=(const ScopedFailPoint&) = delete;

    ~ScopedFailPoint() {
        if (_shouldClose)
            _failPoint->shouldFailCloseBlock();
    }

    // True on the first call when the fail point fires; false on every
    // later call.
    bool checkOnce() {
        if (_once)
            return false;
        _once = true;
        const FailPoint::CheckResult result = _failPoint->shouldFailOpenBlock();
        _shouldClose = result != FailPoint::notActive;
        return result == FailPoint::activeOn;
    }

    // Fatal assertion 16445 unless the block holds a reference.
    const BSONObj& getData() const;

private:
    FailPoint* const _failPoint;
    bool _once = false;
    bool _shouldClose = false;
};

}  // namespace telvo
