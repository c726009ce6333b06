// ServerStatsDiff: turns two server-status replies of one server, taken a
// known number of seconds apart, into one row of per-interval statistics
// (operation rates, flushes, memory, page faults, lock usage, index misses,
// queues, active clients, network rates, connections, replication role and
// the wall-clock time). The row is a document with one field per column in
// display order; each column is {"width": int32, "data": value}, where the
// width is the larger of the column name's length and the column's own
// width, so that a display routine can print aligned tables.
//
// A formatter is an immutable value: any number of threads may use one.
// Missing or non-numeric fields give the "no value" answers (-1 for rates,
// 0 for percentages), and so does an interval of 0 seconds: no division by
// an elapsed time of 0 is ever made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONElement;
class BSONObjBuilder;

// Milliseconds a namespace's lock was held for reading and for writing:
// as a NamespaceLockInfo the totals from "locks".<ns>."timeLockedMicros",
// as a NamespaceLockDiff the later sample's totals minus the earlier one's.
struct NamespaceLockTimes {
    std::string ns;
    long long read = 0;
    long long write = 0;

    long long total() const {
        return read + write;
    }
};
using NamespaceLockInfo = NamespaceLockTimes;
using NamespaceLockDiff = NamespaceLockTimes;

class ServerStatsDiff {
public:
    ServerStatsDiff(double intervalSeconds, bool showAll)
        : _intervalSeconds(intervalSeconds), _showAll(showAll) {}

    // The row for the earlier sample a and the later sample b. A "locks"
    // entry (or its "timeLockedMicros") that is not an object, and a
    // "process" field that is not a string when "shardCursorType" is not an
    // object, throw the element accessors' exceptions.
    BSONObj formatRow(const BSONObj& a, const BSONObj& b) const;

    // (b's value - a's value) / the interval when the dotted field is a
    // number in both samples and the interval is not 0; otherwise -1.
    double ratePerSecond(StringData path, const BSONObj& a, const BSONObj& b) const;

    // The part's growth as a percentage of the total's growth, truncated to
    // one decimal; 0 when the total did not change. Non-numbers count as 0.
    static double percentOfDelta(StringData totalPath,
                                 StringData partPath,
                                 const BSONObj& a,
                                 const BSONObj& b);

    static void appendColumn(BSONObjBuilder& row, StringData name, int width, int value);
    static void appendColumn(BSONObjBuilder& row, StringData name, int width, double value);
    static void appendColumn(BSONObjBuilder& row, StringData name, int width, const std::string& value);
    static void appendColumn(BSONObjBuilder& row, StringData name, int width, const char* value);

    // A rate in bytes per second as its integer part with the unit "b",
    // "k", "m" or "g" (steps of 1000); width 6.
    static void appendNetColumn(BSONObjBuilder& row, StringData name, double bytesPerSecond);

    // A size in megabytes with the unit "m", or "g" above 1024 megabytes:
    // the integer part from 1000 up, else three significant digits.
    static void appendMemColumn(BSONObjBuilder& row, StringData name, int width, double megabytes);

    // The lock times of every namespace of "locks" ("." is the global lock).
    // Without "locks" (an older server) a line on standard output says so
    // and the map is empty.
    static std::map<std::string, NamespaceLockInfo> parseLockTimes(const BSONObj& serverStatus);

    // The namespaces of both maps that do not begin with '?', in ascending
    // order of their total.
    static std::vector<NamespaceLockDiff> diffLockTimes(const std::map<std::string, NamespaceLockInfo>& a,
                                                        const std::map<std::string, NamespaceLockInfo>& b);

    // Whether element is a string equal to some string of the array element.
    static bool containsString(const BSONElement& element, const BSONElement& array);

private:
    void appendOperationCounters(BSONObjBuilder& row, const BSONObj& a, const BSONObj& b) const;
    void appendLockColumn(BSONObjBuilder& row, const BSONObj& a, const BSONObj& b) const;

    // The seconds between the samples: the divisor of every rate.
    const double _intervalSeconds;
    // Adds the "non-mapped" column.
    const bool _showAll;
};

}  // namespace telvo
