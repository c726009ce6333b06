// Top: the usage statistics per namespace (time spent and operations run,
// by lock kind and operation kind) and over the whole process. Every
// finished operation is reported to the one process-wide object, globalTop,
// while its thread still holds its lock; a dropped or renamed-away
// collection loses its entry. All times are in microseconds.
//
// Safe from any thread: one plain mutex guards everything, a leaf lock
// (nothing else is taken while it is held).
#pragma once

#include <string>

#include "telvo/foundation/recent_names.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/concurrency/light_mutex.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

class BSONObjBuilder;

class Top {
public:
    struct TimeCount {
        long long time = 0;
        long long count = 0;
        void inc(long long micros) {
            ++count;
            time += micros;
        }
    };

    struct CollectionUsage {
        TimeCount total;
        TimeCount readLock;
        TimeCount writeLock;
        TimeCount queries;
        TimeCount getmore;
        TimeCount insert;
        TimeCount update;
        TimeCount remove;
        TimeCount commands;
    };

    // Namespace -> usage; 20 slots and a probe ratio of 0.05 when new.
    using UsageTable = UnorderedFastKeyTable<StringData, std::string, CollectionUsage>;

    Top() = default;
    Top(const Top&) = delete;
    Top& operator=(const Top&) = delete;

    // One finished operation: its wire operation code, lockType positive
    // for a write lock, negative for a read lock, 0 for none, the
    // microseconds it took, and whether it was a command. A namespace that
    // starts with '?' is not recorded; nor is the first command (or query)
    // on the namespace dropped last, which only clears that mark.
    void record(StringData ns, int op, int lockType, long long micros, bool command);

    // Erases ns's entry and remembers ns as the namespace dropped last.
    void dropNamespace(StringData ns);

    // Copies of the table and of the process totals.
    void cloneUsage(UsageTable& out) const;
    CollectionUsage globalUsage() const;

    // One sub-document per namespace in byte order of the names, each with
    // the nine {time, count} pairs.
    void append(BSONObjBuilder& b) const;
    static void appendUsageTable(BSONObjBuilder& b, const UsageTable& table);

private:
    // The counter of an operation among a usage's own, or null for one
    // counted in the totals only.
    using OperationCounter = TimeCount CollectionUsage::*;
    static OperationCounter operationCounter(int op, bool command);
    // One operation in usage; an operation without a counter that Top does
    // not expect (op neither 0 nor 2007) is logged.
    static void recordUsage(CollectionUsage& usage, OperationCounter counter, int op, int lockType, long long micros);
    [[gnu::noinline, gnu::cold]] static void logUnexpectedOperation(int op);

    // Taken by the record of every finished operation, each oplog entry's
    // nested context among them; readers that copy or append the table
    // hold it longer, and a recorder then sleeps rather than spins.
    mutable LightMutex _mutex;
    CollectionUsage _globalUsage;
    UsageTable _usageByNamespace;
    std::string _pendingDropped;
    // The entries the last records went to, so that a run of operations on
    // one namespace, or on several by turns (a write and its oplog entry,
    // a batch of oplog entries over a few collections), looks each entry
    // up once. Pointers into the table: all forgotten before anything
    // inserts into it or erases from it.
    CollectionUsage& usageOf(StringData ns);
    // usageOf when no remembered entry is ns's: the table's entry, which
    // is then remembered.
    [[gnu::noinline]] CollectionUsage& uncachedUsageOf(StringData ns);

    // More than the collections a batch of oplog entries usually spans.
    static constexpr unsigned kRecentUsages = 16;
    RecentNames<CollectionUsage, kRecentUsages> _recentUsages;
};

inline Top globalTop;

}  // namespace telvo
