/*
 * Turns two server status documents, an earlier a and a later b, into one row of statistics, built
 * as a BSON object whose fields are columns. formatRow drives the work: it decides from the
 * sections present which columns the row gets, and the helpers compute the values. Counters become
 * rates or percentages from the difference between the samples, while gauges such as memory and
 * connections are read from b alone. Rates depend on _intervalSeconds, the one setting shared by
 * the calculations, and a rate that cannot be computed travels on as -1.
 */
#include "telvo/tools/server_stats_diff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// The document at the dotted path; anything else counts as empty.
BSONObj objectAt(const BSONObj& document, StringData path) {
    const BSONElement e = document.getFieldByDottedPath(path);
    return e.isABSONObj() ? e.embeddedObject() : BSONObj();
}

// Tells a section that is present from a missing one, which objectAt would both hand back as an
// object.
bool isObjectAt(const BSONObj& document, StringData path) {
    return document.getFieldByDottedPath(path).type() == Object;
}

// The integer part of a value in decimal, for any finite double.
std::string integerText(double value) {
    // The largest finite double has 309 digits before the point, so the buffer also has room for a
    // sign and the terminator.
    char text[400];
    // Adding 0.0 turns a negative zero into a positive one: -0.4 truncates to -0.0 and would
    // otherwise print as "-0".
    std::snprintf(text, sizeof(text), "%.0f", std::trunc(value) + 0.0);
    return text;
}

// Joins the two counts with a bar: {readers: 3, writers: 1} gives "3|1".
std::string pairText(const BSONObj& document, StringData path) {
    const BSONObj pair = objectAt(document, path);
    return std::to_string(pair.getField("readers").numberInt()) + "|" +
        std::to_string(pair.getField("writers").numberInt());
}

std::string localTimeText() {
    std::tm fields{};
    timeToTm(static_cast<time_t>(curTimeMillis64() / 1000), &fields, true);
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

// The first matching test wins, so the order decides between overlapping fields: a secondary that
// is also listed in passives is "SEC", not "PSV". A set name without a matching state gives "UNK",
// and a repl section without even that gives "SLV".
std::string replicationRole(const BSONObj& b, bool isRouter) {
    const BSONElement replElement = b.getField("repl");
    if (replElement.type() != Object)
        return isRouter ? "RTR" : "";
    const BSONObj repl = replElement.embeddedObject();
    if (repl.getField("ismaster").trueValue())
        return "PRI";
    if (repl.getField("secondary").trueValue())
        return "SEC";
    if (repl.getField("isreplicaset").trueValue())
        return "REC";
    if (repl.getField("arbiterOnly").trueValue())
        return "ARB";
    if (ServerStatsDiff::containsString(repl.getField("me"), repl.getField("passives")))
        return "PSV";
    if (repl.getField("setName").type() == String)
        return "UNK";
    return "SLV";
}

}  // namespace

double ServerStatsDiff::ratePerSecond(StringData path, const BSONObj& a, const BSONObj& b) const {
    const BSONElement earlier = a.getFieldByDottedPath(path);
    const BSONElement later = b.getFieldByDottedPath(path);
    // An interval of 0 gives no rate, like a missing counter.
    if (!earlier.isNumber() || !later.isNumber() || _intervalSeconds == 0)
        return -1;
    // A counter going from 100 to 150 over 5 seconds gives 10. One that went down gives a negative
    // rate; nothing is clamped here.
    return (later.numberDouble() - earlier.numberDouble()) / _intervalSeconds;
}

// Takes the path of the total first and that of the part second. The result is cut, not rounded,
// to one decimal: a part that grew by 2 while the total grew by 3 gives 666 after truncation, then
// 66.6.
double ServerStatsDiff::percentOfDelta(StringData totalPath,
                                       StringData partPath,
                                       const BSONObj& a,
                                       const BSONObj& b) {
    const double part =
        b.getFieldByDottedPath(partPath).numberDouble() - a.getFieldByDottedPath(partPath).numberDouble();
    const double total =
        b.getFieldByDottedPath(totalPath).numberDouble() - a.getFieldByDottedPath(totalPath).numberDouble();
    // An unchanged total would mean a division by zero.
    if (total == 0)
        return 0;
    return std::trunc(part / total * 1000) / 10;
}

namespace {

// Stores a column as {width, data} under its name. The width is never less than the length of the
// name, so "non-mapped" asked for with 6 gets 10.
template <typename Value>
void appendColumnOf(BSONObjBuilder& row, StringData name, int width, const Value& value) {
    BSONObjBuilder column;
    column.append("width", std::max(static_cast<int>(name.size()), width));
    column.append("data", value);
    row.append(name, column.obj());
}

}  // namespace

void ServerStatsDiff::appendColumn(BSONObjBuilder& row, StringData name, int width, int value) {
    appendColumnOf(row, name, width, value);
}

void ServerStatsDiff::appendColumn(BSONObjBuilder& row, StringData name, int width, double value) {
    appendColumnOf(row, name, width, value);
}

void ServerStatsDiff::appendColumn(BSONObjBuilder& row,
                                   StringData name,
                                   int width,
                                   const std::string& value) {
    appendColumnOf(row, name, width, value);
}

void ServerStatsDiff::appendColumn(BSONObjBuilder& row, StringData name, int width, const char* value) {
    appendColumnOf(row, name, width, value);
}

// Scales by 1000 at most three times and drops the fraction: 1234567 becomes 1234.567 with "k",
// then 1.234567 with "m", and prints as "1m". Values beyond the last unit stay in "g", so
// 5000000000000 prints as "5000g". The -1 of a missing rate prints as "-1b".
void ServerStatsDiff::appendNetColumn(BSONObjBuilder& row, StringData name, double bytesPerSecond) {
    const char* unit = "b";
    for (const char* larger : {"k", "m", "g"}) {
        if (bytesPerSecond < 1000)
            break;
        bytesPerSecond /= 1000;
        unit = larger;
    }
    appendColumn(row, name, 6, integerText(bytesPerSecond) + unit);
}

void ServerStatsDiff::appendMemColumn(BSONObjBuilder& row, StringData name, int width, double megabytes) {
    const char* unit = "m";
    // Memory scales by 1024, unlike network traffic. Exactly 1024 stays in megabytes as "1024m",
    // while 1536 becomes "1.5g".
    if (megabytes > 1024) {
        megabytes /= 1024;
        unit = "g";
    }
    std::string text;
    // With three significant digits the stream would switch to scientific notation here and write
    // 1000 as "1e+03".
    if (megabytes >= 1000) {
        text = integerText(megabytes);
    } else {
        std::ostringstream digits;
        digits << std::setprecision(3) << megabytes;
        text = digits.str();
    }
    appendColumn(row, name, width, text + unit);
}

// Gives the lock times by namespace in whole milliseconds. A sample without locks yields an empty
// map, which leaves diffLockTimes nothing to pair.
std::map<std::string, NamespaceLockInfo> ServerStatsDiff::parseLockTimes(const BSONObj& serverStatus) {
    std::map<std::string, NamespaceLockInfo> times;
    const BSONElement locks = serverStatus.getField("locks");
    if (!locks.isABSONObj()) {
        std::cout << "locks doesn't exist, old telvod? (<2.2?)" << std::endl;
        return times;
    }
    BSONObjIterator it(locks.embeddedObject());
    while (it.hasMore()) {
        const BSONElement entry = it.next();
        const BSONObj micros = entry.Obj().getField("timeLockedMicros").Obj();
        NamespaceLockInfo& info = times[entry.fieldName()];
        info.ns = entry.fieldName();
        // The two modes are added before the division so that their remainders count together: 600
        // and 700 microseconds give 1 millisecond, not 0.
        info.read = (micros.getField("r").numberLong() + micros.getField("R").numberLong()) / 1000;
        info.write = (micros.getField("w").numberLong() + micros.getField("W").numberLong()) / 1000;
    }
    return times;
}

std::vector<NamespaceLockDiff> ServerStatsDiff::diffLockTimes(
    const std::map<std::string, NamespaceLockInfo>& a, const std::map<std::string, NamespaceLockInfo>& b) {
    std::vector<NamespaceLockDiff> diffs;
    for (const auto& [ns, later] : b) {
        const auto earlier = a.find(ns);
        // A namespace seen only in the later sample has no starting point to subtract, so it is
        // left out, as are names that begin with a question mark.
        if (earlier == a.end() || ns.starts_with('?'))
            continue;
        diffs.push_back({ns, later.read - earlier->second.read, later.write - earlier->second.write});
    }
    // The order is ascending because appendLockColumn takes the busiest namespace from the back.
    // Equal totals keep the map's order by name.
    std::stable_sort(diffs.begin(), diffs.end(), [](const NamespaceLockDiff& x, const NamespaceLockDiff& y) {
        return x.total() < y.total();
    });
    return diffs;
}

// Answers false for operands of the wrong type, so replicationRole can pass fields that may be
// absent.
bool ServerStatsDiff::containsString(const BSONElement& element, const BSONElement& array) {
    if (element.type() != String || array.type() != Array)
        return false;
    BSONObjIterator it(array.embeddedObject());
    while (it.hasMore()) {
        const BSONElement candidate = it.next();
        if (candidate.type() == String && candidate.str() == element.str())
            return true;
    }
    return false;
}

void ServerStatsDiff::appendOperationCounters(BSONObjBuilder& row, const BSONObj& a, const BSONObj& b) const {
    const BSONObj aCounters = objectAt(a, "opcounters");
    const BSONObj bCounters = objectAt(b, "opcounters");
    const BSONObj aRepl = objectAt(a, "opcountersRepl");
    const BSONObj bRepl = objectAt(b, "opcountersRepl");
    // An empty BSON object takes 5 bytes, so 6 or more means at least one counter. Both samples
    // need one before replicated rates are shown.
    const bool withRepl = aRepl.objsize() >= 6 && bRepl.objsize() >= 6;

    // The later sample decides which counters appear; one that the earlier sample lacks shows the
    // -1 of ratePerSecond.
    BSONObjIterator it(bCounters);
    while (it.hasMore()) {
        const std::string name = it.next().fieldName();
        const int local = truncateDoubleToInt(ratePerSecond(name, aCounters, bCounters));
        if (!withRepl) {
            appendColumn(row, name, 6, local);
            continue;
        }
        const int replicated = truncateDoubleToInt(ratePerSecond(name, aRepl, bRepl));
        // A star marks a purely replicated rate. For an insert counter, local 5 and replicated 2
        // give "5|2", 5 and 0 give "5", 0 and 2 give "*2", and two zeros give "*0". Commands show
        // both numbers even when they are zero, and getmore shows only the local one.
        std::string text;
        if (name == "command")
            text = std::to_string(local) + "|" + std::to_string(replicated);
        else if (name == "getmore" || (local != 0 && replicated == 0))
            text = std::to_string(local);
        else if (local != 0)
            text = std::to_string(local) + "|" + std::to_string(replicated);
        else if (replicated != 0)
            text = "*" + std::to_string(replicated);
        else
            text = "*0";
        appendColumn(row, name, 6, text);
    }
}

// The heading depends on the data: "locked %" for the global lock's share or when there is nothing
// to compare, "locked db" when a busiest namespace can be named.
void ServerStatsDiff::appendLockColumn(BSONObjBuilder& row, const BSONObj& a, const BSONObj& b) const {
    if (!b.getField("locks").isABSONObj()) {
        appendColumn(row, "locked %", 8, percentOfDelta("globalLock.totalTime", "globalLock.lockTime", a, b));
        return;
    }
    const std::vector<NamespaceLockDiff> diffs = diffLockTimes(parseLockTimes(a), parseLockTimes(b));
    if (diffs.empty()) {
        appendColumn(row, "locked %", 8, 0);
        return;
    }
    // Points into diffs, which must stay unchanged while it is used. The ranking goes by total(),
    // but the percentage below counts write time only.
    const NamespaceLockDiff& busiest = diffs.back();
    long long lockedMillis = busiest.write;
    // Time under "." is added to the busiest namespace's own, unless "." is itself the busiest,
    // where it would count twice.
    if (busiest.ns != ".") {
        for (const NamespaceLockDiff& diff : diffs) {
            if (diff.ns == ".")
                lockedMillis += diff.write;
        }
    }
    // An elapsed time that is not positive (no interval, no uptime in a
    // sample, a restarted server) gives 0%, like an unchanged total.
    const double elapsedMillis = ratePerSecond("uptimeMillis", a, b) * _intervalSeconds;
    // The rate times the interval is the plain growth of uptimeMillis. With 300 ms written in
    // "test", 50 ms in "." and 1000 ms elapsed, the column reads "test:35.0%".
    const double percent = elapsedMillis > 0 ? lockedMillis * 100 / elapsedMillis : 0;
    std::ostringstream text;
    text << busiest.ns << ":" << std::fixed << std::setprecision(1) << percent << "%";
    const std::string value = text.str();
    appendColumn(row, "locked db", std::max(10, static_cast<int>(value.size())), value);
}

// Columns appear in the order they are appended, and a missing section usually drops its columns,
// so rows from different servers can differ in shape.
BSONObj ServerStatsDiff::formatRow(const BSONObj& a, const BSONObj& b) const {
    const bool isRouter =
        b.getField("shardCursorType").type() == Object || b.getField("process").String() == "telvos";

    BSONObjBuilder row;
    if (a.getField("opcounters").isABSONObj() && b.getField("opcounters").isABSONObj())
        appendOperationCounters(row, a, b);

    // Only the later sample is checked: if the earlier one lacks the section, the column still
    // appears, with a rate of -1.
    if (b.getField("backgroundFlushing").type() == Object)
        appendColumn(row,
                     "flushes",
                     6,
                     truncateDoubleToInt(
                         ratePerSecond("flushes", objectAt(a, "backgroundFlushing"), objectAt(b, "backgroundFlushing"))));

    if (b.getFieldByDottedPath("mem.supported").trueValue()) {
        const BSONObj mem = objectAt(b, "mem");
        const int mapped = mem.getField("mapped").numberInt();
        const int virtualSize = mem.getField("virtual").numberInt();
        if (!isRouter)
            appendMemColumn(row, "mapped", 6, mapped);
        appendMemColumn(row, "vsize", 6, virtualSize);
        appendMemColumn(row, "res", 6, mem.getField("resident").numberInt());
        // The cast makes the subtraction run in double, so it cannot overflow an int.
        if (!isRouter && _showAll)
            appendMemColumn(row, "non-mapped", 6, static_cast<double>(virtualSize) - mapped);
    }

    // Requiring page_faults in the earlier sample drops the column where the system does not
    // report it, rather than showing -1.
    if (b.getField("extra_info").type() == Object && objectAt(a, "extra_info").hasFieldNamed("page_faults"))
        appendColumn(row,
                     "faults",
                     6,
                     truncateDoubleToInt(
                         ratePerSecond("page_faults", objectAt(a, "extra_info"), objectAt(b, "extra_info"))));

    if (!isRouter) {
        appendLockColumn(row, a, b);
        appendColumn(row,
                     "idx miss %",
                     8,
                     percentOfDelta("indexCounters.btree.accesses", "indexCounters.btree.misses", a, b));
    }

    // Without this check a missing section would still print a pair of counts.
    if (isObjectAt(b, "globalLock.currentQueue"))
        appendColumn(row, "qr|qw", 9, pairText(b, "globalLock.currentQueue"));
    if (isObjectAt(b, "globalLock.activeClients"))
        appendColumn(row, "ar|aw", 7, pairText(b, "globalLock.activeClients"));

    if (a.getField("network").isABSONObj() && b.getField("network").isABSONObj()) {
        const BSONObj aNetwork = objectAt(a, "network");
        const BSONObj bNetwork = objectAt(b, "network");
        appendNetColumn(row, "netIn", ratePerSecond("bytesIn", aNetwork, bNetwork));
        appendNetColumn(row, "netOut", ratePerSecond("bytesOut", aNetwork, bNetwork));
    }

    appendColumn(row, "conn", 5, b.getFieldByDottedPath("connections.current").numberInt());

    const BSONElement repl = b.getField("repl");
    if (repl.type() == Object) {
        const BSONElement setName = repl.embeddedObject().getField("setName");
        if (setName.type() == String)
            appendColumn(row, "set", static_cast<int>(setName.str().size()), setName.str());
    }
    // A router gets the column even without a repl section and shows "RTR"; another server without
    // one gets no column at all.
    if (repl.type() == Object || isRouter)
        appendColumn(row, "repl", 4, replicationRole(b, isRouter));

    appendColumn(row, "time", 10, localTimeText());
    return row.obj();
}

}  // namespace telvo
