/*
 * Builds pairs of small server-status samples from JSON text, turns them into rows or calls the
 * static helpers directly, and compares the exact text and width of the resulting columns. Most
 * tests are tables of cases run in a loop, with a trace message naming the failing case. The
 * helpers at the top build a sample and read a column's data, width or position back out of a row.
 * Tests share no state, and expected values depend on the counter differences and the interval
 * passed to the constructor, except the clock column, which is matched by pattern.
 */
#include "telvo/tools/server_stats_diff.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"

namespace telvo {
namespace {

// The column's data in its text form (strings quoted), or "absent".
std::string dataOf(const BSONObj& row, const char* column) {
    const BSONElement e = row.getField(column);
    if (e.eoo())
        return "absent";
    // The text also shows the value's type: a string column gives "\"3\"", an int32 gives 3 and a
    // double gives 0.0, so a column that changes type fails its test even when the number is the
    // same.
    return e.embeddedObject().getField("data").toString(false);
}

// There is no answer here for a missing column as there is in dataOf, so ask only for columns the
// row is known to have.
int widthOf(const BSONObj& row, const char* column) {
    return row.getField(column).embeddedObject().getField("width").numberInt();
}

// Names come back in row order, which is the display order, so comparing the whole vector checks
// both presence and position.
std::vector<std::string> columnsOf(const BSONObj& row) {
    std::vector<std::string> names;
    BSONObjIterator it(row);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    return names;
}

// The process name is needed because formatRow throws for a sample that has neither a string
// "process" nor an object "shardCursorType". Empty fields add no comma, which keeps the JSON well
// formed.
BSONObj sample(const std::string& fields) {
    return fromjson("{process: 'telvod'" + (fields.empty() ? "" : ", " + fields) + "}");
}

TEST(ServerStatsDiffTest, OperationCounters) {
    // With an interval of one second, each expected rate is simply the difference of the two
    // counters.
    const ServerStatsDiff stats(1, false);
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        const char* column;
        const char* data;
    };
    const char* const noRepl = "opcounters: {insert: 10, query: 4}";
    const char* const repl0 =
        "opcounters: {insert: 0, query: 5, update: 1, getmore: 0, command: 0},"
        "opcountersRepl: {insert: 0, query: 7, update: 1, getmore: 0, command: 0}";
    const char* const repl1 =
        "opcounters: {insert: 2, query: 5, update: 4, getmore: 3, command: 0},"
        "opcountersRepl: {insert: 5, query: 10, update: 1, getmore: 6, command: 0}";
    // Without replicated counters the data is a number: insert goes from 10 to 60, giving 50. With
    // them it is text: insert grows by 2 locally and 5 replicated, giving "2|5"; query grows only
    // by 3 replicated, giving "*3"; update only by 3 locally, giving "3". Getmore shows its local
    // 3 although the replicated count grew by 6, and command shows both parts even at zero. When
    // neither part of query moves, the starred form "*0" is used.
    const Case cases[] = {
        {"rate", noRepl, "opcounters: {insert: 60, query: 4}", "insert", "50"},
        {"no change", noRepl, "opcounters: {insert: 60, query: 4}", "query", "0"},
        {"empty repl counters", noRepl, "opcounters: {insert: 11, query: 4}, opcountersRepl: {}", "insert", "1"},
        {"both", repl0, repl1, "insert", "\"2|5\""},
        {"replicated only", repl0, repl1, "query", "\"*3\""},
        {"local only", repl0, repl1, "update", "\"3\""},
        {"getmore local alone", repl0, repl1, "getmore", "\"3\""},
        {"command always both", repl0, repl1, "command", "\"0|0\""},
        {"neither", repl1, repl1, "query", "\"*0\""},
        {"counter missing in a", "opcounters: {}", "opcounters: {insert: 3}", "insert", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BSONObj row = stats.formatRow(sample(c.a), sample(c.b));
        EXPECT_EQ(c.data, dataOf(row, c.column));
        // Six is the minimum width, and the seven letters of getmore and command widen their
        // columns to 7. The explicit int is needed because size() has another type than the
        // literal 6.
        EXPECT_EQ(std::max<int>(6, std::string(c.column).size()), widthOf(row, c.column));
    }
}

TEST(ServerStatsDiffTest, NetAndMemTexts) {
    struct NetCase {
        double rate;
        const char* text;
    };
    // Units step at exactly 1000 and the fraction is dropped, so 1234567 gives 1m. The "no value"
    // rate -1 stays visible as -1b, and since g is the largest unit, 5e12 becomes 5000g.
    const NetCase netCases[] = {
        {1234567, "\"1m\""}, {999, "\"999b\""}, {1000, "\"1k\""}, {-1, "\"-1b\""}, {5e12, "\"5000g\""},
    };
    for (const NetCase& c : netCases) {
        SCOPED_TRACE(c.rate);
        BSONObjBuilder row;
        ServerStatsDiff::appendNetColumn(row, "netIn", c.rate);
        const BSONObj done = row.obj();
        EXPECT_EQ(c.text, dataOf(done, "netIn"));
        EXPECT_EQ(6, widthOf(done, "netIn"));
    }
    struct MemCase {
        double megabytes;
        const char* text;
    };
    // The step to g divides by 1024 and happens only above 1024: 1536 gives 1.5g, while 1024 stays
    // 1024m. 2000000 / 1024 is 1953.125, printed as its integer part. 999.5 is below 1000, so it
    // gets three significant digits, which round it up to 1e+03.
    const MemCase memCases[] = {
        {512, "\"512m\""}, {1536, "\"1.5g\""}, {2000000, "\"1953g\""}, {1024, "\"1024m\""}, {999.5, "\"1e+03m\""}, {12.345, "\"12.3m\""}, {0, "\"0m\""},
    };
    for (const MemCase& c : memCases) {
        SCOPED_TRACE(c.megabytes);
        BSONObjBuilder row;
        ServerStatsDiff::appendMemColumn(row, "non-mapped", 6, c.megabytes);
        const BSONObj done = row.obj();
        EXPECT_EQ(c.text, dataOf(done, "non-mapped"));
        // The requested width of 6 gives way to the ten characters of the name.
        EXPECT_EQ(10, widthOf(done, "non-mapped"));
    }
}

TEST(ServerStatsDiffTest, RatesAndPercentages) {
    const BSONObj a = fromjson("{n: 10, t: {total: 100, part: 5}, s: 'x'}");
    const BSONObj b = fromjson("{n: 30, t: {total: 400, part: 6}, s: 'y'}");
    // (30 - 10) / 4 seconds is 5.
    EXPECT_EQ(5, ServerStatsDiff(4, false).ratePerSecond("n", a, b));
    EXPECT_EQ(-1, ServerStatsDiff(4, false).ratePerSecond("s", a, b));
    EXPECT_EQ(-1, ServerStatsDiff(4, false).ratePerSecond("missing", a, b));
    // No interval gives no rate, not an infinite one.
    EXPECT_EQ(-1, ServerStatsDiff(0, false).ratePerSecond("n", a, b));
    // The part grows by 1 while the total grows by 300, which is 0.333 percent, truncated to 0.3.
    EXPECT_EQ(0.3, ServerStatsDiff::percentOfDelta("t.total", "t.part", a, b));
    EXPECT_EQ(0, ServerStatsDiff::percentOfDelta("t.total", "t.part", a, a));
}

TEST(ServerStatsDiffTest, LockColumn) {
    const char* const locksA =
        "uptimeMillis: 0, locks: {'.': {timeLockedMicros: {r: 0, w: 0}},"
        "test: {timeLockedMicros: {r: 0, w: 0, W: 0}}, '?other': {timeLockedMicros: {w: 0}}}";
    const char* const locksB =
        "uptimeMillis: 1000, locks: {'.': {timeLockedMicros: {r: 0, w: 10000}},"
        "test: {timeLockedMicros: {r: 2000, w: 30000, W: 20000}},"
        "'?other': {timeLockedMicros: {w: 999000000}}}";
    struct Case {
        const char* name;
        double interval;
        const char* a;
        const char* b;
        const char* column;
        const char* data;
        int width;
    };
    // In the first case test wrote for 30 + 20 = 50 ms and the global lock for 10 ms, so 60 of
    // 1000 ms of uptime is 6.0%; the 2 ms of reading are not counted. A zero interval or missing
    // uptimes still name the busiest namespace, but at 0.0%. Without "locks" the share comes from
    // globalLock: (260 - 10) / (1100 - 100) is 25.0.
    const Case cases[] = {
        {"busiest with global", 1, locksA, locksB, "locked db", "\"test:6.0%\"", 10},
        {"no interval", 0, locksA, locksB, "locked db", "\"test:0.0%\"", 10},
        {"no uptime", 1, "locks: {test: {timeLockedMicros: {w: 0}}}",
         "locks: {test: {timeLockedMicros: {w: 5000}}}", "locked db", "\"test:0.0%\"", 10},
        {"no common namespace", 1, "locks: {}", "locks: {x: {timeLockedMicros: {}}}", "locked %", "0", 8},
        {"older server", 1, "globalLock: {totalTime: 100, lockTime: 10}",
         "globalLock: {totalTime: 100, lockTime: 20}", "locked %", "0.0", 8},
        {"older server busy", 1, "globalLock: {totalTime: 100, lockTime: 10}",
         "globalLock: {totalTime: 1100, lockTime: 260}", "locked %", "25.0", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BSONObj row = ServerStatsDiff(c.interval, false).formatRow(sample(c.a), sample(c.b));
        EXPECT_EQ(c.data, dataOf(row, c.column));
        EXPECT_EQ(c.width, widthOf(row, c.column));
    }

    const auto diffs = ServerStatsDiff::diffLockTimes(ServerStatsDiff::parseLockTimes(sample(locksA)),
                                                      ServerStatsDiff::parseLockTimes(sample(locksB)));
    // The '?other' entry has by far the largest time, yet it is left out, so it can never be
    // reported as the busiest namespace.
    ASSERT_EQ(2u, diffs.size());
    EXPECT_EQ(".", diffs[0].ns);
    EXPECT_EQ("test", diffs[1].ns);
    EXPECT_EQ(2, diffs[1].read);
    // Lower-case w and upper-case W are added together and converted from microseconds: 30000 +
    // 20000 gives 50 ms.
    EXPECT_EQ(50, diffs[1].write);
}

TEST(ServerStatsDiffTest, ReplicationRoles) {
    const ServerStatsDiff stats(1, false);
    struct Case {
        const char* b;
        const char* role;
    };
    // The order of the checks matters: ismaster wins over secondary when both are true. A passive
    // member must find its own "me" among the passives; otherwise a set name leads to UNK, and a
    // "repl" object without one to SLV. A "repl" that is not an object adds no column.
    const Case cases[] = {
        {"repl: {ismaster: true, secondary: true}", "\"PRI\""},
        {"repl: {secondary: 1}", "\"SEC\""},
        {"repl: {isreplicaset: true}", "\"REC\""},
        {"repl: {arbiterOnly: true}", "\"ARB\""},
        {"repl: {me: 'h:1', passives: ['h:2', 'h:1']}", "\"PSV\""},
        {"repl: {me: 'h:1', passives: ['h:2'], setName: 'rs'}", "\"UNK\""},
        {"repl: {ismaster: false}", "\"SLV\""},
        {"repl: 5", "absent"},
        {"", "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b);
        // The earlier sample has no "repl" at all, so the role is taken from the later one alone.
        const BSONObj row = stats.formatRow(sample(""), sample(c.b));
        EXPECT_EQ(c.role, dataOf(row, "repl"));
    }
    const BSONObj withSet = stats.formatRow(sample(""), sample("repl: {setName: 'replicaSetOne'}"));
    EXPECT_EQ("\"replicaSetOne\"", dataOf(withSet, "set"));
    EXPECT_EQ(13, widthOf(withSet, "set"));
}

TEST(ServerStatsDiffTest, ColumnsOfAServerAndOfARouter) {
    const char* const common =
        "opcounters: {insert: 0}, backgroundFlushing: {flushes: 1},"
        "mem: {supported: true, mapped: 100, virtual: 300, resident: 50},"
        "extra_info: {page_faults: 2}, globalLock: {currentQueue: {readers: 1, writers: 2},"
        "activeClients: {readers: 3, writers: 4}}, network: {bytesIn: 0, bytesOut: 0},"
        "connections: {current: 9}";
    const BSONObj a = fromjson(std::string("{process: 'telvod', ") + common + "}");
    // Using one sample twice makes all differences zero, leaving the column list and the current
    // values to check.
    const BSONObj row = ServerStatsDiff(1, true).formatRow(a, a);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"insert", "flushes", "mapped", "vsize", "res", "non-mapped", "faults",
                                        "locked %", "idx miss %", "qr|qw", "ar|aw", "netIn", "netOut", "conn",
                                        "time"}),
              columnsOf(row));
    // Virtual minus mapped memory: 300 - 100.
    EXPECT_EQ("\"200m\"", dataOf(row, "non-mapped"));
    EXPECT_EQ("\"1|2\"", dataOf(row, "qr|qw"));
    EXPECT_EQ(9, widthOf(row, "qr|qw"));
    EXPECT_EQ("\"3|4\"", dataOf(row, "ar|aw"));
    EXPECT_EQ("9", dataOf(row, "conn"));
    EXPECT_EQ(10, widthOf(row, "time"));
    EXPECT_TRUE(std::regex_match(dataOf(row, "time"), std::regex("\"[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\"")));

    // A router is recognised by its process name or by an object "shardCursorType", and in the
    // latter case a non-string "process" does not throw. Its row has no mapped, non-mapped, lock
    // or index-miss columns, even with showAll set.
    for (const char* router : {"process: 'telvos'", "process: 1, shardCursorType: {}"}) {
        SCOPED_TRACE(router);
        const BSONObj r = fromjson(std::string("{") + router + ", " + common + "}");
        EXPECT_EQ((std::vector<std::string>{"insert", "flushes", "vsize", "res", "faults", "qr|qw", "ar|aw",
                                            "netIn", "netOut", "conn", "repl", "time"}),
                  columnsOf(ServerStatsDiff(1, true).formatRow(r, r)));
        EXPECT_EQ("\"RTR\"", dataOf(ServerStatsDiff(1, true).formatRow(r, r), "repl"));
    }
    // A server sample must say which process it is.
    EXPECT_ANY_THROW(ServerStatsDiff(1, false).formatRow(BSONObj(), BSONObj()));
}

}  // namespace
}  // namespace telvo
