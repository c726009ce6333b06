/*
 * Checks range matching, the order of the ends, the exact refusal texts and the way a list stops
 * at a bad element. Ranges are written as JSON and go through parseElement or parseList, so the
 * matching tests exercise parsing as well.
 */
#include "telvo/s/catalog/telvo_version_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// The range written as the one element of {r: <json>}.
TelvoVersionRange parsed(const std::string& json) {
    // The wrapper gives the value a field name, r, which the refusal texts show too. The returned
    // range holds its own strings and so outlives holder.
    const BSONObj holder = fromjson("{r: " + json + "}");
    TelvoVersionRange range;
    std::string errMsg;
    EXPECT_TRUE(range.parseElement(holder.firstElement(), &errMsg)) << json << ": " << errMsg;
    return range;
}

TEST(TelvoVersionRangeTest, Contains) {
    const struct {
        const char* range;
        const char* version;
        bool contained;
    } cases[] = {
        {"'1.4'", "1.4", true},
        {"'1.4'", "1.4.0", true},
        {"'1.4'", "1.4.10", true},
        {"'1.4'", "1.4-rc0", true},
        {"'1.4'", "1.40", true},
        {"'1.4'", "1.3.9", false},
        {"'1.4'", "1.5", false},
        {"['1.4', '1.6']", "1.6.1", true},
        {"['1.4', '1.6']", "1.4.0-rc1", true},
        {"['1.4', '1.6']", "1.5.3", true},
        {"['1.4', '1.6']", "1.7", false},
        {"['1.4.2', '1.4.10']", "1.4.9", true},
        {"['1.4.2', '1.4.10']", "1.4.11", false},
        {"['1.4.2', '1.4.10']", "1.4.1", false},
        {"['1.4.1', '1.4.10']", "1.4.11", true},
        {"['1.5.5', '1.6.0']", "1.5.4", false},
        {"['1.5.5', '1.6.0']", "1.5.5-rc0", true},
        {"['1.5.5', '1.6.0']", "1.6.0-rc0", true},
        {"{a: '1.6.0', b: '1.5.5'}", "1.5.9", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.range) + " " + row.version);
        EXPECT_EQ(parsed(row.range).contains(row.version), row.contained);
    }
}

TEST(TelvoVersionRangeTest, EndsInEitherOrderReadLowThenHigh) {
    const TelvoVersionRange range = parsed("['1.6', '1.4']");
    EXPECT_EQ(range.lowVersion, "1.4");
    EXPECT_EQ(range.highVersion, "1.6");
    // The expected array is spelled as a document with the keys '0' and '1', as BSON numbers array
    // elements.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{'0': ['1.4', '1.6']}"), TelvoVersionRange::listToArray({range})));
    const TelvoVersionRange single = parsed("'2.0'");
    EXPECT_TRUE(single.highVersion.empty());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{'0': '2.0', '1': ['1.4', '1.6']}"),
                                       TelvoVersionRange::listToArray({single, range})));
}

// Each message quotes the element with its field name, so the texts fix the wording and the
// quoting together.
TEST(TelvoVersionRangeTest, Refusals) {
    const struct {
        const char* element;
        const char* message;
    } cases[] = {
        {"''", "cannot parse single empty telvo version (r: \"\")"},
        {"['1.4']", "not enough fields in telvo version range (r: [ \"1.4\" ])"},
        {"['1.4', '1.5', '1.6']", "not enough fields in telvo version range (r: [ \"1.4\", \"1.5\", \"1.6\" ])"},
        {"['1.4', 5]", "wrong field type for telvo version range (r: [ \"1.4\", 5 ])"},
        {"['', '1.5']", "cannot parse first empty telvo version (r: [ \"\", \"1.5\" ])"},
        {"['1.4', '']", "cannot parse second empty telvo version (r: [ \"1.4\", \"\" ])"},
        {"5", "wrong type for telvo version range r: 5"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.element);
        const BSONObj holder = fromjson(std::string("{r: ") + row.element + "}");
        TelvoVersionRange range;
        std::string errMsg;
        EXPECT_FALSE(range.parseElement(holder.firstElement(), &errMsg));
        EXPECT_EQ(errMsg, row.message);
        // A null message pointer must give the same refusal.
        EXPECT_FALSE(TelvoVersionRange().parseElement(holder.firstElement(), nullptr));
    }
}

// Element 2 is empty, so parsing stops there: '1.2' and the 1.4 to 1.6 range stay, and '1.8' is
// not reached.
TEST(TelvoVersionRangeTest, AListStopsAtItsFirstBadElementKeepingThoseBefore) {
    std::vector<TelvoVersionRange> ranges;
    std::string errMsg;
    EXPECT_FALSE(TelvoVersionRange::parseList(fromjson("{'0': '1.2', '1': ['1.4', '1.6'], '2': '', '3': '1.8'}"),
                                              &ranges, &errMsg));
    EXPECT_EQ(errMsg, "cannot parse single empty telvo version (2: \"\")");
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].lowVersion, "1.2");
    EXPECT_EQ(ranges[1].highVersion, "1.6");
    EXPECT_TRUE(versionInRanges("1.5.1", ranges));
    EXPECT_TRUE(versionInRanges("1.2.7", ranges));
    // 1.3 falls in the gap between the two kept ranges.
    EXPECT_FALSE(versionInRanges("1.3", ranges));
    EXPECT_FALSE(versionInRanges("1.2", {}));

    std::vector<TelvoVersionRange> none;
    // An empty list parses to no ranges and is no error.
    EXPECT_TRUE(TelvoVersionRange::parseList(BSONObj(), &none, nullptr));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(TelvoVersionRange::parseList(fromjson("{'0': 7}"), &none, nullptr));
}

}  // namespace
}  // namespace telvo
