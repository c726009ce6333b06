/*
 * Covers the ring's storage rules, its catalogue, the two ways log events get into it, and its
 * HTML view. Rings are never freed and are shared by name across the process, so the tests use
 * ring names of their own to start from an empty ring. Two helpers read a ring back, as plain
 * lines or as HTML, and both let go of its mutex before they return. A third builds lines with the
 * fixed-width prefix on which the HTML view's repeat test depends.
 */
#include "telvo/logger/ramlog.h"

#include <sstream>

#include <gtest/gtest.h>

#include "telvo/logger/log.h"

namespace telvo {
namespace {

// Copies each line into a string, because the pointers from next() are good only while the
// iterator lives. The iterator holds the ring's mutex until this returns, so callers can write to
// the ring again afterwards.
std::vector<std::string> linesOf(RamLog* ramlog) {
    std::vector<std::string> lines;
    RamLog::LineIterator it(ramlog);
    while (it.more())
        lines.push_back(it.next());
    return lines;
}

std::string html(RamLog* ramlog) {
    std::ostringstream out;
    ramlog->toHTML(out);
    return out.str();
}

// A line of the usual shape: 24 characters of date and thread, then text.
std::string line(const std::string& prefix24, const std::string& rest) {
    // Pads or cuts the prefix to exactly 24 characters, so rest begins where the repeat test
    // starts comparing. An empty rest yields the bare prefix.
    std::string head = prefix24;
    head.resize(24, ' ');
    return head + rest;
}

TEST(RamLogTest, KeepsTheLast1024Lines) {
    RamLog* ramlog = RamLog::get("ramlogTestWrap");
    for (int i = 0; i < 1025; ++i)
        ramlog->write("line " + std::to_string(i) + "\n");
    std::vector<std::string> lines = linesOf(ramlog);
    ASSERT_EQ(1024u, lines.size());
    EXPECT_EQ("line 1", lines.front());
    EXPECT_EQ("line 1024", lines.back());
    // Made after linesOf has released the mutex. The total counts the overwritten line as well,
    // hence 1025 against 1024 held.
    RamLog::LineIterator it(ramlog);
    EXPECT_EQ(1025u, it.totalLinesWritten());
    EXPECT_NE(0, it.lastWrite());
}

TEST(RamLogTest, StoredForms) {
    RamLog* ramlog = RamLog::get("ramlogTestForms");
    ramlog->write("");
    EXPECT_TRUE(linesOf(ramlog).empty());
    // The boundary pair: 511 characters fit with their zero byte into a 512-byte slot, while 512
    // lose the last one.
    ramlog->write(std::string(511, 'a'));
    ramlog->write(std::string(512, 'b'));
    ramlog->write("123456789\n");
    // The explicit length carries the zero byte and "cd" into the string. All of it is copied to
    // the slot, but reading it back as a C string stops after "ab".
    ramlog->write(std::string("ab\0cd", 5));
    std::vector<std::string> lines = linesOf(ramlog);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(std::string(511, 'a'), lines[0]);
    EXPECT_EQ(std::string(511, 'b'), lines[1]);
    EXPECT_EQ("123456789", lines[2]);
    EXPECT_EQ("ab", lines[3]);
    RamLog::LineIterator it(ramlog);
    // Five writes but four lines: the empty one raises only the total.
    EXPECT_EQ(5u, it.totalLinesWritten());
}

TEST(RamLogTest, Catalogue) {
    EXPECT_EQ(nullptr, RamLog::getIfExists("ramlogTestNever"));
    // Asked twice to show that the first lookup left no entry behind.
    EXPECT_EQ(nullptr, RamLog::getIfExists("ramlogTestNever"));
    RamLog* empty = RamLog::get("ramlogTestEmpty");
    EXPECT_EQ(empty, RamLog::get("ramlogTestEmpty"));
    EXPECT_EQ(empty, RamLog::getIfExists("ramlogTestEmpty"));
    RamLog::get("ramlogTestFull")->write("x");
    std::vector<std::string> names;
    RamLog::getNames(names);
    // Names are counted instead of comparing the whole list, since the catalogue also holds rings
    // of other tests that ran in this process.
    EXPECT_EQ(0, std::count(names.begin(), names.end(), "ramlogTestEmpty"));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "ramlogTestFull"));
}

TEST(RamLogTest, TeeReceivesTheDetailsLine) {
    RamLog* ramlog = RamLog::get("ramlogTestTee");
    log() << ramlog << "through the tee";
    std::vector<std::string> lines = linesOf(ramlog);
    ASSERT_EQ(1u, lines.size());
    // Only the end is compared, because the details line starts with the current date and the
    // thread name.
    EXPECT_TRUE(lines[0].ends_with(" through the tee")) << lines[0];

    RamLog* other = RamLog::get("ramlogTestAppender");
    RamLogAppender appender(other);
    logger::MessageEventEphemeral event(Date_t(0), logger::LogSeverity::Warning(), "conn1", "m");
    ASSERT_TRUE(appender.append(event).isOK());
    ASSERT_EQ(1u, linesOf(other).size());
    EXPECT_TRUE(linesOf(other)[0].ends_with(" [conn1] warning: m")) << linesOf(other)[0];
}

TEST(RamLogTest, HtmlOfPlainLines) {
    EXPECT_EQ("<pre>\n</pre>\n", html(RamLog::get("ramlogTestHtmlEmpty")));

    // The dates differ from line to line, so none is blanked, and the texts differ, so none is
    // collapsed. Escaping runs before linking, which is why the ampersand appears as an entity
    // both in the link's target and in its text. "replSet warning" turns a line red; "replSet
    // info" with " down " in it gets the #A80 colour.
    RamLog* ramlog = RamLog::get("ramlogTestHtmlPlain");
    ramlog->write(line("2014-01-05 [a]", "x < y & \"z\" 'q' > w"));
    ramlog->write(line("2014-01-06 [b]", "see http://host/a?b&c now"));
    ramlog->write(line("2014-01-07 [c]", "replSet warning bad"));
    ramlog->write(line("2014-01-08 [d]", "replSet info member is down now"));
    ramlog->write("short line");  // 24 characters or fewer: rendered, not refused
    EXPECT_EQ("<pre>\n" + line("2014-01-05 [a]", "") +
                  "x &lt; y &amp; &quot;z&quot; &apos;q&apos; &gt; w\n" +
                  line("2014-01-06 [b]", "") +
                  "see <a href=\"http://host/a?b&amp;c\">http://host/a?b&amp;c</a> now\n"
                  "<span style=\"color:#A00;\">" +
                  line("2014-01-07 [c]", "replSet warning bad") +
                  "</span>\n"
                  "<span style=\"color:#A80;\">" +
                  line("2014-01-08 [d]", "replSet info member is down now") +
                  "</span>\n"
                  "short line\n"
                  "</pre>\n",
              html(ramlog));
}

TEST(RamLogTest, HtmlCollapsesRepeats) {
    // The first 11 characters, "2014-01-05T", are equal in all three lines, so the second and
    // third show 11 blanks instead. The third has another time and thread but the same text from
    // character 24 on, so it repeats one line and shows its prefix with a single dot.
    RamLog* single = RamLog::get("ramlogTestHtmlRepeat1");
    single->write(line("2014-01-05T10:00 [a]", "first"));
    single->write(line("2014-01-05T10:01 [a]", "again"));
    single->write(line("2014-01-05T10:02 [b]", "again"));
    EXPECT_EQ("<pre>\n" + line("2014-01-05T10:00 [a]", "first") + "\n" + "           " +
                  line("2014-01-05T10:01 [a]", "again").substr(11) + "\n" +
                  "<a title=\"repeat last line\">           " +
                  line("2014-01-05T10:02 [b]", "").substr(11) + ".</a>\n</pre>\n",
              html(single));

    // At index 2 the look-back finds "A" at index 0, then index 3 matches index 1. The run is thus
    // two lines long, both are covered by one anchor, and the note quotes 15 characters of the
    // last line, starting at its fifth.
    RamLog* pair = RamLog::get("ramlogTestHtmlRepeat2");
    pair->write(line("2014-01-05 [1]", "A"));
    pair->write(line("2014-01-06 [2]", "B"));
    pair->write(line("2014-01-07 [3]", "A"));
    pair->write(line("2014-01-08 [4]", "B"));
    const std::string last = line("2014-01-08 [4]", "B");
    // The dates differ, so the line is shown whole instead of its summary.
    const std::string text = html(pair);
    EXPECT_NE(std::string::npos,
              text.find("<a title=\"repeats last 2 lines; ends " + last.substr(4, 15) + "\">" +
                        line("2014-01-07 [3]", "A") + "</a>\n"))
        << text;

    // A repeat that starts more than 7 lines back is not collapsed.
    RamLog* far = RamLog::get("ramlogTestHtmlFar");
    far->write(line("d0", "same"));
    // Puts the second "same" at index 8, where the look-back covers indexes 7 down to 1 and just
    // misses index 0. The numbered texts keep these lines from repeating one another.
    for (int i = 1; i <= 7; ++i)
        far->write(line("d" + std::to_string(i), "other " + std::to_string(i)));
    far->write(line("d8", "same"));
    EXPECT_EQ(std::string::npos, html(far).find("<a title"));
}

}  // namespace
}  // namespace telvo
