// JournalStats: what the journal did over fixed intervals of three seconds
// (commits, bytes, microseconds per commit step), reported as the "dur"
// section of the server-status reply for the last completed interval.
//
// One process-wide instance, journalStats, built before the entry point and
// never freed. Two Interval records alternate: the commit steps add to
// current(), the journal thread's rotate() closes it and zeroes the other,
// and the status reply reads lastInterval(). The counters are atomics with
// relaxed ordering: a reader may see an interval half filled, which is
// acceptable for diagnostic figures, but no update is ever lost or torn.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo::dur {

class JournalStats {
public:
    struct Interval {
        Interval();

        // Zeroes every counter.
        void reset();

        // The "dur" document: "commits", "journaledMB", "writeToDataFilesMB",
        // "compression", "commitsInWriteLock", "earlyCommits", "timeMs" {"dt",
        // "prepLogBuffer", "writeToJournal", "writeToDataFiles",
        // "remapPrivateView"} and, when storageGlobalParams sets a commit
        // interval, "journalCommitIntervalMs".
        BSONObj asObj() const;
        // One tab-separated line matching textHeader().
        std::string asText() const;

        std::atomic<std::uint32_t> _commits;
        std::atomic<std::uint32_t> _earlyCommits;
        // Framed, padded section bytes appended to journal files.
        std::atomic<std::uint64_t> _journaledBytes;
        // Section bodies before compression.
        std::atomic<std::uint64_t> _uncompressedBytes;
        std::atomic<std::uint64_t> _writeToDataFilesBytes;
        std::atomic<std::uint64_t> _prepLogBufferMicros;
        std::atomic<std::uint64_t> _writeToJournalMicros;
        std::atomic<std::uint64_t> _writeToDataFilesMicros;
        std::atomic<std::uint64_t> _remapPrivateViewMicros;
        std::atomic<std::uint32_t> _commitsInWriteLock;
        // Length of the interval, set when it is closed.
        std::atomic<std::uint32_t> _dtMillis;
    };

    static constexpr std::uint32_t kDefaultIntervalMicros = 3'000'000;

    JournalStats();

    JournalStats(const JournalStats&) = delete;
    JournalStats& operator=(const JournalStats&) = delete;

    // The interval being filled.
    Interval& current() {
        return *_current.load(std::memory_order_relaxed);
    }
    // The last completed interval (the record that is not current).
    const Interval& lastInterval() const;

    // Closes the current interval when at least the interval length has
    // passed since the last rotation: records its length and switches to the
    // other record, zeroed. The journal thread calls it once per cycle.
    void rotate();
    // The same with the time given, in microseconds; rotate() passes the
    // clock's reading.
    void rotate(std::uint64_t nowMicros);

    static std::string textHeader();

    // Interval length; 0 stops rotation.
    std::uint32_t _intervalMicros = kDefaultIntervalMicros;

private:
    Interval _a;
    Interval _b;
    std::atomic<Interval*> _current;
    std::atomic<std::uint64_t> _lastRotateMicros{0};
};

extern JournalStats journalStats;

// The "dur" server-status document: lastInterval().asObj() while journaling
// is on (storageGlobalParams.dur), an empty document otherwise, so that the
// section is left out of the reply.
BSONObj durServerStatusSection();

}  // namespace telvo::dur
