#include "telvo/foundation/html.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo {
namespace {

TEST(HtmlTest, AgoTextsByElapsedTime) {
    const time_t now = 1700000000;
    const struct {
        time_t elapsed;
        const char* expected;
    } cases[] = {
        {1, "1 sec"}, {2, "2 secs"}, {179, "179 secs"}, {180, "3 mins"},
        {3599, "60 mins"}, {3600, "1 hrs"}, {5400, "1.5 hrs"}, {0, "0 secs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, htmlAgo(now - c.elapsed, now)) << c.elapsed;
    EXPECT_EQ("", htmlAgo(0, now)) << "a time of 0 is no time";
}

TEST(HtmlTest, AnchorsEscapeTheirAttributes) {
    const struct {
        const char* href;
        const char* title;
        const char* content;
        const char* expected;
    } cases[] = {
        {"", "", "text", "<a>text</a>"},
        {"/x?a=1&b=2", "", "", "<a href=\"/x?a=1&amp;b=2\">"},
        {"", "say \"hi\" <now>", "t", "<a title=\"say &quot;hi&quot; &lt;now&gt;\">t</a>"},
        {"h\"onclick='x'", "t", "<b>c</b>", "<a href=\"h&quot;onclick=&apos;x&apos;\" title=\"t\"><b>c</b></a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, htmlAnchor(c.href, c.title, c.content)) << c.expected;
}

TEST(HtmlTest, EscapeReplacesEveryMarkupCharacter) {
    EXPECT_EQ("a&lt;b&gt;&amp;&quot;&apos;z", htmlEscape("a<b>&\"'z"));
    EXPECT_EQ("", htmlEscape(""));
}

TEST(HtmlTest, TablesRowsAndCells) {
    const char* const headers[] = {"a", "<i>b</i>", nullptr};
    EXPECT_EQ("\n<table border=1 cellpadding=2 cellspacing=0>\n<tr><th>a</th><th><i>b</i></th></tr>\n",
              htmlTable(headers, true));
    EXPECT_EQ("\n<table cellpadding=2 cellspacing=0>\n", htmlTable(nullptr, false));
    EXPECT_EQ("</table>\n\n", htmlTableEnd());
    EXPECT_EQ("<tr><td>k</td><td>v</td></tr>\n", htmlLabelRow("k", "v"));
    EXPECT_EQ("<td>4294967295</td>", htmlCell(4294967295u));
    EXPECT_EQ("<td>0.5</td><td>1.23457e+06</td>", htmlCell(0.5) + htmlCell(1234567.0));
    EXPECT_EQ("<p>x</p>\n", htmlParagraph("x"));
    EXPECT_EQ("<span style=\"color:#888;\">x</span>x", htmlGrey("x") + htmlGrey("x", false));
    EXPECT_EQ("<span style=\"color:#A00;\">x</span>x", htmlRed("x") + htmlRed("x", false));
}

}  // namespace
}  // namespace telvo
