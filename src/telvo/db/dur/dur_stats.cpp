/*
 * Keeps journaling counters in two interval buffers: one is current while the other holds the
 * interval that closed last. Rotation stamps the current buffer with its length, clears the other
 * and makes that one current, so reports read figures for a closed interval. The counters are
 * atomics accessed with relaxed ordering, so a report is not one consistent snapshot across
 * fields.
 */
#include "telvo/db/dur/dur_stats.h"

#include <iomanip>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/time_support.h"

namespace telvo::dur {

JournalStats journalStats;

namespace {

constexpr double kBytesPerMB = 1000000.0;

// Drops the fraction: 1999 microseconds becomes 1, and anything under 1000 shows as 0.
int microsToMillis(const std::atomic<std::uint64_t>& micros) {
    return static_cast<int>(micros.load(std::memory_order_relaxed) / 1000);
}

double toMB(const std::atomic<std::uint64_t>& bytes) {
    return static_cast<double>(bytes.load(std::memory_order_relaxed)) / kBytesPerMB;
}

int asInt(const std::atomic<std::uint32_t>& n) {
    return static_cast<int>(n.load(std::memory_order_relaxed));
}

}  // namespace

JournalStats::Interval::Interval() {
    reset();
}

void JournalStats::Interval::reset() {
    for (auto* n : {&_commits, &_earlyCommits, &_commitsInWriteLock, &_dtMillis})
        n->store(0, std::memory_order_relaxed);
    for (auto* n : {&_journaledBytes,
                    &_uncompressedBytes,
                    &_writeToDataFilesBytes,
                    &_prepLogBufferMicros,
                    &_writeToJournalMicros,
                    &_writeToDataFilesMicros,
                    &_remapPrivateViewMicros})
        n->store(0, std::memory_order_relaxed);
}

BSONObj JournalStats::Interval::asObj() const {
    BSONObjBuilder b;
    b.append("commits", asInt(_commits));
    b.append("journaledMB", toMB(_journaledBytes));
    b.append("writeToDataFilesMB", toMB(_writeToDataFilesBytes));
    // Ratio of journaled to uncompressed bytes, so smaller means better compression. The added 1
    // keeps an idle interval from dividing by zero: 0 / (0 + 1) gives 0.
    b.append("compression",
             static_cast<double>(_journaledBytes.load(std::memory_order_relaxed)) /
                 (static_cast<double>(_uncompressedBytes.load(std::memory_order_relaxed)) + 1));
    b.append("commitsInWriteLock", asInt(_commitsInWriteLock));
    b.append("earlyCommits", asInt(_earlyCommits));
    {
        BSONObjBuilder t(b.subobjStart("timeMs"));
        t.append("dt", asInt(_dtMillis));
        t.append("prepLogBuffer", microsToMillis(_prepLogBufferMicros));
        t.append("writeToJournal", microsToMillis(_writeToJournalMicros));
        t.append("writeToDataFiles", microsToMillis(_writeToDataFilesMicros));
        t.append("remapPrivateView", microsToMillis(_remapPrivateViewMicros));
        // The subobject must be finished before anything more is appended to the enclosing
        // builder.
        t.done();
    }
    // Read when the report is built, not stored with the interval; a zero setting leaves the field
    // out.
    const unsigned commitInterval = getJournalCommitInterval();
    if (commitInterval != 0)
        b.append("journalCommitIntervalMs", static_cast<int>(commitInterval));
    return b.obj();
}

// Column order must match textHeader(). The elapsed time and compression ratio appear only in
// asObj().
std::string JournalStats::Interval::asText() const {
    std::stringstream ss;
    ss << std::setprecision(2) << std::fixed;
    ss << asInt(_commits) << '\t' << toMB(_journaledBytes) << '\t' << toMB(_writeToDataFilesBytes) << '\t'
       << asInt(_commitsInWriteLock) << '\t' << asInt(_earlyCommits) << '\t'
       << microsToMillis(_prepLogBufferMicros) << '\t' << microsToMillis(_writeToJournalMicros) << '\t'
       << microsToMillis(_writeToDataFilesMicros) << '\t' << microsToMillis(_remapPrivateViewMicros);
    return ss.str();
}

std::string JournalStats::textHeader() {
    return "cmts  jrnMB\twrDFMB\tcIWLk\tearly\tprpLgB  wrToJ\twrToDF\trmpPrVw";
}

JournalStats::JournalStats() : _current(&_a) {}

const JournalStats::Interval& JournalStats::lastInterval() const {
    return _current.load(std::memory_order_relaxed) == &_a ? _b : _a;
}

void JournalStats::rotate() {
    rotate(curTimeMicros64());
}

// Does nothing until a full interval has passed, and a zero _intervalMicros turns rotation off.
// With 3000000 configured and the last rotation at 10000000, a call at 12999999 returns, while one
// at 13000500 closes the interval with _dtMillis 3000.
void JournalStats::rotate(std::uint64_t nowMicros) {
    const std::uint64_t last = _lastRotateMicros.load(std::memory_order_relaxed);
    if (_intervalMicros == 0 || nowMicros - last < _intervalMicros)
        return;
    Interval& closing = current();
    closing._dtMillis.store(static_cast<std::uint32_t>((nowMicros - last) / 1000), std::memory_order_relaxed);
    _lastRotateMicros.store(nowMicros, std::memory_order_relaxed);
    Interval& next = &closing == &_a ? _b : _a;
    // Clear the buffer before making it current, or the new interval would start with totals from
    // two rotations ago.
    next.reset();
    _current.store(&next, std::memory_order_relaxed);
}

// Returns an empty object when journaling is off.
BSONObj durServerStatusSection() {
    if (!storageGlobalParams.dur)
        return BSONObj();
    return journalStats.lastInterval().asObj();
}

}  // namespace telvo::dur
