/*
 * Checks the replica-set web pages by building a small set in memory, rendering into a string
 * stream and comparing the HTML. The row tests set heartbeat fields directly and call the row
 * writers, while the fixture's tests render whole pages, with authorization off until the last
 * test turns it on. Oplog pages need a peer to talk to, so FakeOplogMember answers through a
 * loopback server with generated entries, and rowsShown turns the page back into entry numbers.
 * State changes go through the object's driver, so a test has to request a state before it seeds a
 * primary on top of it.
 */
#include "telvo/db/repl/replset/rs_web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_installed_test_support.h"
#include "telvo/foundation/time_support.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using unittest::InstalledReplSet;

// Contains the five characters that the escaping replaces: both angle brackets, both quotes and
// the ampersand. The tests look for the whole kHostileEscaped text, so one character left as it
// was makes the comparison fail.
const char* const kHostile = "<script>alert(\"x\")</script>&'";
const char* const kHostileEscaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&apos;";

std::string row(const Member& m) {
    std::stringstream s;
    m.writeSummaryRow(s);
    return s.str();
}

// Three members cover three situations: 1 has had no heartbeat, 2 is down with old values still
// recorded, and 3 is up. The heartbeat fields are written by hand, so no network traffic is
// involved.
TEST(ReplSetWebRowTest, AMemberRowShowsWhatHeartbeatsLearned) {
    const InstalledReplSet rs("{_id: 0, host: 'self:1'}, {_id: 1, host: 'b'}, {_id: 2, host: 'c:27018', "
                              "hidden: true, priority: 0}, {_id: 3, host: 'd:5'}");
    // 2 is down, having been SECONDARY; 3 is up and hidden nowhere.
    rs.heartbeat(2).health = 0.0;
    rs.heartbeat(2).state = MemberState::kSecondary;
    rs.heartbeat(2).lastHeartbeat = 1;
    // The optime is shown in hexadecimal as seconds and increment, so 10 and 1 appear as a:1 in
    // the link text checked below.
    rs.heartbeat(2).opTime = OpTime(10, 1);
    rs.heartbeat(2).skew = -3;
    rs.heartbeat(2).lastHeartbeatMessage.set("down");
    rs.heartbeat(3).health = 1.0;
    rs.heartbeat(3).state = MemberState::kPrimary;
    rs.heartbeat(3).skew = 2;

    // The full row is compared for the member without a heartbeat, which pins the order of the
    // cells and the placeholders: "never" for the last heartbeat, a question mark for the optime
    // and an empty skew. The host was given without a port and gets 27017; the link adds 1000,
    // giving 28017.
    EXPECT_EQ("<tr><td><a href=\"http://b:28017/_replSet\">b:27017</a></td><td>1</td><td>-1</td><td></td>"
              "<td>never</td><td>1</td><td>1</td><td><span style=\"color:#888;\">(was UNKNOWN)</span></td>"
              "<td><span style=\"color:#888;\"></span></td><td><a href=\"/_replSetOplog?_id=1\">?</a></td>"
              "<td></td></tr>\n",
              row(rs.member(1)));
    const std::string down = row(rs.member(2));
    EXPECT_NE(std::string::npos, down.find("<a href=\"http://c:28018/_replSet\">c:27018</a>")) << down;
    // A health of 0 is coloured as an alarm, while the last known state, message and skew stay
    // visible in grey. The down member's old report is kept on the page and marked as past.
    EXPECT_NE(std::string::npos, down.find("<td><span style=\"color:#A00;\">0</span></td>")) << down;
    EXPECT_NE(std::string::npos, down.find("<td><span style=\"color:#888;\">(was SECONDARY)</span></td>")) << down;
    EXPECT_NE(std::string::npos, down.find("<td><span style=\"color:#888;\">down</span></td>")) << down;
    EXPECT_NE(std::string::npos, down.find("<a href=\"/_replSetOplog?_id=2\">a:1</a>")) << down;
    EXPECT_NE(std::string::npos, down.find("<td><span style=\"color:#888;\">-3</span></td></tr>")) << down;
    EXPECT_NE(std::string::npos, down.find(" ago</td>")) << down;
    const std::string up = row(rs.member(3));
    EXPECT_NE(std::string::npos, up.find("<td>PRIMARY</td>")) << up;
    EXPECT_NE(std::string::npos, up.find("<td>2</td></tr>")) << up;
    rs.heartbeat(3).state = MemberState::kSecondary;
    // The hidden mark belongs to a member that is up. The same record printed "(was SECONDARY)"
    // without it above, and only the health changes here.
    rs.heartbeat(2).health = 1.0;
    EXPECT_NE(std::string::npos, row(rs.member(2)).find("<td>SECONDARY (hidden)</td>"));
}

TEST(ReplSetWebRowTest, PeerTextsCannotAddMarkupToARow) {
    const InstalledReplSet rs("{_id: 0, host: 'self:1'}, {_id: 1, host: 'b:2'}");
    // The host name tries to close the href attribute, open a tag, and end the host part of the
    // link with a slash and a question mark. It is used in two contexts, link and text, which need
    // different encodings.
    Member* const hostile = Member::make(HostAndPort("x\"onclick=\"alert(1)<b>/evil.com?", 7), 4, MemberCfg(), false);
    rs->addMember(hostile);
    hostile->hbinfoForUpdate().lastHeartbeatMessage.set(kHostile);
    const std::string html = row(*hostile);
    EXPECT_EQ(std::string::npos, html.find("<b>")) << html;
    EXPECT_EQ(std::string::npos, html.find("\"onclick")) << html;
    EXPECT_NE(std::string::npos, html.find(kHostileEscaped)) << html;
    // In the link the name is percent-encoded, so the slash becomes %2F and cannot start a path.
    // The colon, the port 7 + 1000 = 1007 and the page's path are added outside the encoded part.
    EXPECT_NE(std::string::npos,
              html.find("href=\"http://x%22onclick%3D%22alert%281%29%3Cb%3E%2Fevil.com%3F:1007/_replSet\""))
        << html;
    // As text the same name is HTML-escaped instead: the slash, question mark and parentheses stay
    // readable, and the port is the member's own 7.
    EXPECT_NE(std::string::npos, html.find(">x&quot;onclick=&quot;alert(1)&lt;b&gt;/evil.com?:7</a>")) << html;
}

TEST(ReplSetWebRowTest, AnOplogEntryRowEscapesTheDocument) {
    struct Case {
        const char* entry;
        std::string expected;
    };
    // The first entry is well formed: 1000 seconds print as 3e8 and the hash 255 as ff. In the
    // second, h is a plain int rather than a long, so its cell shows a question mark and the field
    // moves to the last cell. In the third, the string ts moves there too, -1 prints as 64 one
    // bits in hexadecimal, and the numeric op leaves its cell empty without being listed again.
    const Case cases[] = {
        {"{ts: Timestamp(1000, 2), h: NumberLong(255), op: 'i', ns: 'test.c', o: {_id: 1}}",
         "<tr><td>" + timeToShortString(1000) + "</td><td>3e8:2</td><td>ff</td>\n<td>i</td><td>test.c</td>"
             "<td>o: { _id: 1 } </td></tr>\n"},
        {"{h: 5, ns: '<x>', o: {s: '</td><script>'}}",
         "<tr><td>?</td><td>?</td><td>?</td><td></td><td>&lt;x&gt;</td>"
         "<td>h: 5 o: { s: &quot;&lt;/td&gt;&lt;script&gt;&quot; } </td></tr>\n"},
        {"{ts: 'late', h: NumberLong(-1), op: 5}",
         "<tr><td>?</td><td>?</td><td>ffffffffffffffff</td>\n<td></td><td></td><td>ts: &quot;late&quot; </td>"
         "</tr>\n"},
    };
    for (const Case& c : cases) {
        std::stringstream s;
        writeOplogEntryRow(s, fromjson(c.entry));
        EXPECT_EQ(c.expected, s.str()) << c.entry;
    }
}

// Renders pages inside the authorization fixture, so the same tests can run with access checks off
// or on.
class ReplSetWebPageTest : public unittest::AuthorizedCommandTest {
protected:
    void SetUp() override {
        AuthorizedCommandTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        // The page tests call the writers without logging in. The access test switches
        // authorization on again for itself.
        authorization.manager().setAuthEnabled(false);
    }
    std::string summary(ReplSetImpl& rs) {
        std::stringstream s;
        rs.writeSummaryPage(s);
        return s.str();
    }
};

// The members are given in the order 5, 3, 0 and must come out as 0, 3, 5, with this server in its
// place by id instead of first. The trailing argument 1 picks the second entry, self:3, as this
// server.
TEST_F(ReplSetWebPageTest, TheSummaryPageListsTheMembersById) {
    const InstalledReplSet rs("{_id: 5, host: 'e:5'}, {_id: 3, host: 'self:3'}, {_id: 0, host: 'a:1', votes: 0}", 1);
    // The set's name and the own heartbeat message are two more texts that reach the page from
    // outside a member row, so both carry the hostile string.
    rs->setName(std::string("rs") + kHostile);
    rs->sethbmsg(kHostile);
    rs->driver().requestState(MemberState::kSecondary);
    rs.heartbeat(5).health = 1.0;
    EXPECT_TRUE(getMinValid().isNull()) << "opens \"local\" as a member has it open";
    const std::string page = summary(*rs);
    // A result of 0 means that the page begins with this text, so nothing may be written ahead of
    // the set's name.
    EXPECT_EQ(0u, page.find("\n<table cellpadding=2 cellspacing=0>\n<tr><td>Set name:</td><td>rs" +
                            std::string(kHostileEscaped) + "</td></tr>\n<tr><td>Majority up:</td><td>yes</td></tr>\n"
                                                           "</table>\n\n\n<table border=1 cellpadding=2 "
                                                           "cellspacing=0>\n<tr><th>Member</th>"))
        << page;
    EXPECT_EQ(std::string::npos, page.find("<script>")) << page;
    EXPECT_NE(std::string::npos, page.find("<td>self:3 (me)</td><td>3</td><td>1</td>")) << page;
    EXPECT_NE(std::string::npos,
              page.find("<td><a title=\"this server thinks it is a secondary (slave mode)\">SECONDARY</a></td><td>" +
                        std::string(kHostileEscaped) + "</td><td><a href=\"/_replSetOplog?_id=3\">0:0</a></td>"))
        << "no minValid document: no title\n"
        << page;
    const std::size_t first = page.find("_replSetOplog?_id=0");
    const std::size_t self = page.find("_replSetOplog?_id=3");
    const std::size_t last = page.find("_replSetOplog?_id=5");
    EXPECT_TRUE(first < self && self < last) << page;
    EXPECT_EQ(std::string::npos, page.find("Lag: ")) << "no primary known";
    // The closing tag has 8 characters and the two newlines make 10, so this position proves that
    // the member table ends the page.
    EXPECT_EQ(page.size() - 10, page.rfind("</table>\n\n"));

    // Members 5 and 3 have one vote each and member 0 has none. With 5 down, one vote of two is
    // left, which is no majority.
    rs.heartbeat(5).health = 0.0;
    EXPECT_NE(std::string::npos, summary(*rs).find("<td>Majority up:</td><td>no</td>"));
}

// The lag is the primary's last reported seconds minus this member's own: 105 - 100 gives 5, and
// 98 - 100 gives -2. The seconds are unsigned, so the second case also shows that the difference
// is taken as a signed number. The other four cases must print no line.
TEST_F(ReplSetWebPageTest, TheLagLineComparesWithThePrimarysLastReport) {
    struct Case {
        const char* name;
        bool selfArbiter;
        bool otherIsPrimary;
        bool selfIsPrimary;
        std::uint32_t mySeconds;
        std::uint32_t primarySeconds;
        const char* expected;  // "" for no lag line
    };
    const Case cases[] = {
        {"behind", false, true, false, 100, 105, "<tr><td>Lag: </td><td>5 secs</td></tr>\n"},
        {"ahead", false, true, false, 100, 98, "<tr><td>Lag: </td><td>-2 secs</td></tr>\n"},
        {"no primary", false, false, false, 100, 105, ""},
        {"primary itself", false, false, true, 100, 105, ""},
        {"arbiter", true, true, false, 100, 105, ""},
        {"nothing written", false, true, false, 0, 105, ""},
    };
    for (const Case& c : cases) {
        const InstalledReplSet rs(std::string("{_id: 0, host: 'self:1'") + (c.selfArbiter ? ", arbiterOnly: true" : "") +
                                  "}, {_id: 1, host: 'p:2'}");
        rs->setLastOpWrittenValue(OpTime(c.mySeconds, 1), 0);
        rs.heartbeat(1).opTime = OpTime(c.primarySeconds, 0);
        rs.heartbeat(1).health = 1.0;
        if (c.selfIsPrimary)
            rs->driver().requestState(MemberState::kPrimary);
        else
            rs->driver().requestState(MemberState::kSecondary);
        // The seeding passes the current state back in and adds member 1 as the recorded primary,
        // so it has to follow the state request above.
        if (c.otherIsPrimary)
            unittest::seedState(*rs, rs->currentState(), &rs.member(1));
        const std::string page = summary(*rs);
        const std::size_t lag = page.find("<tr><td>Lag: ");
        // Cuts out the lag row including its newline, or yields an empty string when the page has
        // none, so one comparison serves both kinds of case.
        const std::string line = lag == std::string::npos ? "" : page.substr(lag, page.find('\n', lag) + 1 - lag);
        EXPECT_EQ(c.expected, line) << c.name;
    }
}

TEST_F(ReplSetWebPageTest, TheOwnOptimeLinkIsTitledWithMinValid) {
    const InstalledReplSet rs("{_id: 0, host: 'self:1'}");
    BSONObjBuilder entry;
    // 77 seconds are 4d in hexadecimal, which gives the title 4d:3. Nothing has been written by
    // this member, so the link text beside it stays 0:0.
    entry.appendTimestamp("ts", OpTime(77, 3).asULL());
    setMinValid(entry.obj());
    const std::string page = summary(*rs);
    EXPECT_NE(std::string::npos, page.find("<a href=\"/_replSetOplog?_id=0\" title=\"minvalid:4d:3\">0:0</a>"))
        << page;
}

// The page writer returns nothing, so a failure shows up as text in the page. An unknown id yields
// just the error, while for a known member the server and namespace are written before the
// connection is tried and stay in front of the error.
TEST_F(ReplSetWebPageTest, TheOplogPageReportsWhatItCannotReach) {
    const InstalledReplSet rs("{_id: 0, host: 'self:1'}");
    // Port 1 on the local host is expected to have no listener, so the connection attempt fails.
    Member* const unreachable = Member::make(HostAndPort("127.0.0.1", 1), 4, MemberCfg(), false);
    rs->addMember(unreachable);
    std::stringstream missing;
    rs->writeOplogPage(9, missing);
    EXPECT_EQ("Error : can't find a member with id: 9\n", missing.str());
    std::stringstream failed;
    rs->writeOplogPage(4, failed);
    EXPECT_EQ("<p>Server : 127.0.0.1:1<br>ns : local.oplog.rs</p>\ncouldn't connect to 127.0.0.1:1", failed.str());
}

// A member whose oplog holds count entries, {ts, h, op, ns, o: {i}} with
// i from 0, spanning spanSecs seconds.
class FakeOplogMember {
public:
    FakeOplogMember(int count, std::uint32_t spanSecs) : _count(count), _spanSecs(spanSecs) {}

    // Requests outside the oplog namespace get a plain ok, which is enough for the commands a
    // connection may send besides the query. An oplog query is answered in one reply with the
    // entries generated on the spot.
    LoopbackAnswer answer(const LoopbackRequest& request) const {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        if (asked.ns != "local.oplog.rs") {
            a.replies.push_back(client_test::commandReply("{ok: 1}"));
            return a;
        }
        // A negative $natural asks for the newest entries first. With 25 entries that order begins
        // 24, 23, 22, and otherwise it begins 0, 1, 2.
        const bool newestFirst = asked.query.getObjectField("orderby").getField("$natural").numberInt() < 0;
        std::vector<BSONObj> entries;
        // The smaller of the two counts bounds the loop, so an oplog shorter than the requested
        // number returns what it has, and an empty one returns no entry.
        for (int n = 0; n < std::min(_count, asked.ntoreturn); ++n)
            entries.push_back(entry(newestFirst ? _count - 1 - n : n));
        a.replies.push_back(client_test::replyFrame(entries));
        return a;
    }

private:
    BSONObj entry(int i) const {
        // Spreads the entries evenly, with entry 0 at kFirstSecs and the last one exactly the span
        // later: 25 entries over 345600 seconds lie 14400 apart. The product is formed in 64 bits
        // so that a long span times a high index does not wrap, and a single entry skips the
        // division by zero.
        const std::uint32_t seconds =
            kFirstSecs + (_count > 1 ? static_cast<std::uint32_t>(std::uint64_t{_spanSecs} * i / (_count - 1)) : 0);
        BSONObjBuilder b;
        b.appendTimestamp("ts", OpTime(seconds, 1).asULL());
        b.append("h", static_cast<long long>(i));
        b.append("op", "n");
        b.append("ns", "");
        BSONObjBuilder o(b.subobjStart("o"));
        o.append("i", i);
        o.done();
        return b.obj();
    }

    static constexpr std::uint32_t kFirstSecs = 1000000;
    const int _count;
    const std::uint32_t _spanSecs;
};

// The "i" of every row of the page, in order, with -1 for the "..." row.
std::vector<int> rowsShown(const std::string& page) {
    std::vector<int> shown;
    // The second group matches just for an entry's row, which tells it apart from the "..."
    // alternative. The iterator walks forward, so the result keeps the page's order.
    const std::regex row("(o: \\{ i: ([0-9]+) \\})|(<tr><td>\\.\\.\\.</td>)");
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        shown.push_back((*it)[2].matched ? std::stoi((*it)[2].str()) : -1);
    return shown;
}

// The upper bound is excluded, so range(0, 20) gives 0 to 19, and equal bounds give an empty list.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

TEST_F(ReplSetWebPageTest, TheOplogPageShowsTheOldestAndTheNewestEntries) {
    struct Case {
        int count;
        std::uint32_t spanSecs;
        std::vector<int> expectedRows;
        const char* expectedLength;  // "" for no paragraph
    };
    // With 25 entries the oldest 20 come first, so only 20 to 24 are left for the newest part. An
    // entry already shown may not appear a second time.
    std::vector<int> of25 = range(0, 20);
    of25.push_back(-1);
    for (int i : range(20, 25))
        of25.push_back(i);
    std::vector<int> of1000 = range(0, 20);
    of1000.push_back(-1);
    for (int i : range(980, 1000))
        of1000.push_back(i);
    // The lengths also fix the units: 36 hours stay hours, 96 hours become 4 days, and 5000 / 3600
    // is rounded to 1.39 hours. Exactly 20 entries need no "..." row, and an empty oplog has no
    // length paragraph.
    const Case cases[] = {
        {0, 0, {}, ""},
        {20, 36 * 3600, range(0, 20), "<p>Log length in time: 36 hours</p>\n"},
        {25, 96 * 3600, of25, "<p>Log length in time: 4 days</p>\n"},
        {1000, 5000, of1000, "<p>Log length in time: 1.39 hours</p>\n"},
    };
    for (const Case& c : cases) {
        const FakeOplogMember oplog(c.count, c.spanSecs);
        // The server's handler holds a reference to oplog, so oplog is declared first and
        // destroyed after the server.
        LoopbackTestServer server([&oplog](const LoopbackRequest& request) { return oplog.answer(request); });
        ASSERT_TRUE(server.listening());
        const InstalledReplSet rs("{_id: 0, host: 'self:1'}");
        rs->addMember(Member::make(server.hostAndPort(), 4, MemberCfg(), false));
        std::stringstream s;
        rs->writeOplogPage(4, s);
        const std::string page = s.str();
        EXPECT_EQ(c.expectedRows, rowsShown(page)) << c.count << "\n" << page;
        EXPECT_EQ(c.count == 0, page.find("local.oplog.rs is empty\n") != std::string::npos) << c.count;
        const std::size_t length = page.find("<p>Log length in time: ");
        // The text is taken from the paragraph to the end of the page, so the length must also be
        // the last thing written.
        EXPECT_EQ(c.expectedLength, length == std::string::npos ? std::string() : page.substr(length))
            << c.count << "\n" << page;
        EXPECT_NE(std::string::npos, page.find(" current time</p>\n")) << c.count;
    }
}

// Tries a client that is not logged in, then one that may write data but not read the status, and
// finally a monitoring role. One stream collects the three refusals and must stay empty, so a
// refusal cannot leak part of a page.
TEST_F(ReplSetWebPageTest, ThePagesAreServedOnlyToWhoMayReadTheStatus) {
    const InstalledReplSet rs("{_id: 0, host: 'self:1'}");
    authorization.manager().setAuthEnabled(true);
    std::stringstream refused;
    EXPECT_EQ(ErrorCode::Unauthorized, writeReplSetWebPage(&cc(), "/_replSet", refused).code());
    logInWithRoles("writer", "[{role: 'readWrite', db: 'test'}]");
    EXPECT_EQ(ErrorCode::Unauthorized, writeReplSetWebPage(&cc(), "/_replSetLog", refused).code());
    EXPECT_EQ(ErrorCode::Unauthorized, writeReplSetWebPage(&cc(), "/_replSetOplog?_id=0", refused).code());
    EXPECT_EQ("", refused.str());

    logInWithRoles("monitor", "[{role: 'clusterMonitor', db: 'admin'}]");
    struct Case {
        const char* url;
        ErrorCode::Error expected;
        const char* expectedStart;
    };
    // An id that is a number but belongs to no member still counts as served, with the error in
    // the page. A malformed or absent id is refused by status instead. The last path begins like
    // the summary page's, so it shows that paths are matched whole and not by prefix.
    const Case cases[] = {
        {"/_replSet", ErrorCode::OK, "\n<table cellpadding=2"},
        {"/_replSetLog", ErrorCode::OK, "<pre>\n"},
        {"/_replSetOplog?_id=9", ErrorCode::OK, "Error : can't find a member with id: 9\n"},
        {"/_replSetOplog?_id=x", ErrorCode::NoSuchKey, ""},
        {"/_replSetOplog", ErrorCode::NoSuchKey, ""},
        {"/_replSetOther", ErrorCode::NoSuchKey, ""},
    };
    for (const Case& c : cases) {
        std::stringstream page;
        EXPECT_EQ(c.expected, writeReplSetWebPage(&cc(), c.url, page).code()) << c.url;
        EXPECT_EQ(0u, page.str().find(c.expectedStart)) << c.url << ": " << page.str();
    }
}

}  // namespace
}  // namespace telvo
