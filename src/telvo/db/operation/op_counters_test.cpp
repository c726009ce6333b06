/*
 * Checks which counter each operation code reaches, the integer type a report chooses for a count,
 * and the exact threshold of the wrap check. Each test builds its own OpCounters, so the counts
 * start from zero and do not depend on the order of the tests.
 */
#include "telvo/db/operation/op_counters.h"

#include <gtest/gtest.h>

#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

TEST(OpCountersTest, AFreshReportHoldsSixInt32Zeros) {
    const OpCounters counters;
    const BSONObj report = counters.getObj();
    EXPECT_EQ("{ insert: 0, query: 0, update: 0, delete: 0, getmore: 0, command: 0 }", report.toString());
    for (const char* field : {"insert", "query", "update", "delete", "getmore", "command"})
        EXPECT_EQ(NumberInt, report.getField(field).type()) << field;
}

TEST(OpCountersTest, CountsPast2To31StayPositive) {
    OpCounters counters;
    counters.gotInserts(2147483647LL);
    EXPECT_EQ(NumberInt, counters.getObj().getField("insert").type());
    counters.gotInsert();
    const BSONObj report = counters.getObj();
    const BSONElement insert = report.getField("insert");
    EXPECT_EQ(NumberLong, insert.type());
    EXPECT_EQ(2147483648LL, insert.numberLong());
    // gotUpdate, unlike gotOp, runs no wrap check, so the insert count stays where it is although
    // it is far above 2^30.
    for (int i = 0; i < 300; ++i)
        counters.gotUpdate();
    EXPECT_EQ(2147483648LL, counters.insert());
}

TEST(OpCountersTest, GotOpCountsByOperationCode) {
    const struct {
        int op;
        bool isCommand;
        const char* counted;  // null: nothing
        bool logged;
    } cases[] = {
        {2004, true, "command", false}, {2004, false, "query", false}, {2001, false, "update", false},
        {2005, false, "getmore", false}, {2006, false, "delete", false}, {2002, false, nullptr, false},
        {2007, false, nullptr, false},  {1, false, nullptr, false},      {1000, false, nullptr, false},
        {2003, false, nullptr, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.op);
        // New counters and a new log capture for each row, so that exactly one field may read 1
        // and a message from another row is not counted.
        OpCounters counters;
        const unittest::LogCapture logged;
        counters.gotOp(row.op, row.isCommand);
        const BSONObj report = counters.getObj();
        for (const char* field : {"insert", "query", "update", "delete", "getmore", "command"})
            EXPECT_EQ(row.counted && std::string(row.counted) == field ? 1 : 0, report.getField(field).numberInt())
                << field;
        EXPECT_EQ(row.logged ? 1 : 0, logged.count("OpCounters::gotOp unknown op: 2003"));
    }
}

TEST(OpCountersTest, TheWrapCheckResetsOnlyAboveTwoTo30) {
    OpCounters counters;
    // 1024 rounds of 1048576 make exactly 2^30. The check asks for more than that, so the first
    // resetIfWrapped keeps the count and one further insert makes the second clear it.
    for (int i = 0; i < 1073741824 / (1 << 20); ++i)
        counters.gotInserts(1 << 20);
    counters.resetIfWrapped();
    EXPECT_EQ(1073741824LL, counters.insert());
    counters.gotInsert();
    counters.resetIfWrapped();
    EXPECT_EQ(0, counters.insert());
}

}  // namespace
}  // namespace telvo
