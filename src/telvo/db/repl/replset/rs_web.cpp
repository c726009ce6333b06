/*
 * Serves the replica-set pages of the built-in web server: a summary of the members, the in-memory
 * log and the ends of one member's oplog. writeReplSetWebPage is the way in: it checks the
 * client's rights, picks the page by path and lets the page's writer append HTML to the caller's
 * stream. The summary is built from the configuration and the heartbeat records this server holds,
 * while the oplog page connects to the chosen member and queries it. Because one stream passes
 * through the writers, number formatting set on it lasts until it is set again.
 */
#include "telvo/db/repl/replset/rs_web.h"

#include <cstdio>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/html.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/miniwebserver.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// The oplog page shows this many of the oldest and of the newest entries.
constexpr int kOplogPageEntries = 20;
// A member's own pages are served on its port plus this.
constexpr int kWebPortOffset = 1000;
// Bounds how long a page request waits for the global read lock, so the summary is still written
// while another thread holds it.
constexpr int kMinValidLockMillis = 300;
constexpr double kSecondsPerHour = 3600;
// The limit itself is in hours: a log of 71 hours prints as "71 hours", one of exactly 72 as "3
// days".
constexpr double kLogLengthDaysFromHours = 72;
// Counts significant digits, not decimals: 100 hours is 4.1666 days and prints as "4.17 days".
constexpr int kLogLengthPrecision = 3;

// The order must match the cells that Member::writeSummaryRow and this member's own row in
// writeSummaryPage write. No count is passed to htmlTable, so the closing nullptr marks the end of
// the list.
const char* const kMemberHeaders[] = {
    "Member",
    "<a title=\"member id in the replset config\">id</a>",
    "Up",
    "<a title=\"length of time we have been continuously connected to the other member with no reconnects (for "
    "self, shows uptime)\">cctime</a>",
    "<a title=\"when this server last received a heartbeat response - includes error code responses\">Last "
    "heartbeat</a>",
    "Votes",
    "Priority",
    "State",
    "Messages",
    "<a title=\"how up to date this server is.  this value polled every few seconds so actually lag is typically "
    "much lower than value shown here.\">optime</a>",
    "<a title=\"Not replication lag. Clock skew in seconds relative to this server. Informational; server clock "
    "variances will make the diagnostics hard to read, but otherwise are benign.\">clock skew</a>",
    nullptr,
};

// The order must match the cells of writeOplogEntryRow, where "ts" and "optime" both come from the
// entry's ts field.
const char* const kOplogHeaders[] = {"ts", "optime", "h", "op", "ns", "rest", nullptr};

// A host text fit for the host part of a link: every byte but letters,
// digits, '-', '.', '_', '~' and the ':', '[' and ']' of an IPv6 literal as
// %XX, so that a host name cannot change where the link leads.
std::string urlHost(const std::string& host) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (const char c : host) {
        // Unsigned, so that a byte of 0x80 or more gives two indexes from 0 to 15 into kHex; a
        // negative char would index outside it. A double quote, 0x22, becomes %22.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == ':' || byte == '[' || byte == ']') {
            url += c;
            continue;
        }
        url += '%';
        url += kHex[byte >> 4];
        url += kHex[byte & 0xf];
    }
    return url;
}

// The link leads back to writeReplSetWebPage, which compares this path and reads _id from the
// query, so both names must change together.
std::string oplogLink(unsigned memberId, const std::string& title, const std::string& contentHtml) {
    return htmlAnchor("/_replSetOplog?_id=" + std::to_string(memberId), title, contentHtml);
}

// The format must fit Number exactly, such as %g for a double or %d for a 32-bit int: it arrives
// as a plain pointer, which hides a mismatch from the compiler. Text beyond 63 characters is cut
// off.
template <typename Number>
std::string formatted(const char* format, Number number) {
    char text[64];
    std::snprintf(text, sizeof(text), format, number);
    return text;
}

// "minvalid:" and the time of minValid, empty without a minValid document,
// "." when the global read lock was not had in time.
std::string minValidText() {
    // A failure to read the document becomes a text, so that the member table is still written.
    // The lock is held until the return, which covers the read.
    try {
        const GlobalReadTry lock(kMinValidLockMillis);
        if (!lock.got())
            return ".";
        BSONObj minValid;
        if (!Helpers::getFirstDocument(kMinValidNS, minValid))
            return std::string();
        return "minvalid:" + opTimeOf(minValid.getField("ts")).toString();
    } catch (const std::exception&) {
        return "exception fetching minvalid";
    }
}

void writeOplogLength(std::stringstream& s, const OpTime& first, const OpTime& end) {
    // end must not be earlier than first, since the difference is taken as an unsigned 32-bit
    // number. Dividing by a double keeps the fraction: 5400 seconds give 1.5 hours.
    const double hours = static_cast<std::uint32_t>(end.getSecs() - first.getSecs()) / kSecondsPerHour;
    s << "<p>Log length in time: " << std::setprecision(kLogLengthPrecision);
    if (hours < kLogLengthDaysFromHours)
        s << hours << " hours";
    else
        s << hours / 24 << " days";
    s << "</p>\n";
}

}  // namespace

// The set shown names the fields that have a column of their own; what is not in it goes into the
// "rest" cell. ts and h join it only when their type is the expected one, so an entry whose h is a
// string gets "?" in the h column and its real value under "rest".
void writeOplogEntryRow(std::stringstream& s, const BSONObj& op) {
    std::set<std::string> shown{"op", "ns"};
    s << htmlRowStart();
    const BSONElement ts = op.getField("ts");
    if (ts.type() == Date || ts.type() == Timestamp) {
        const OpTime t = opTimeOf(ts);
        s << htmlCell(htmlEscape(timeToShortString(t.getSecs()))) << htmlCell(t.toString());
        shown.insert("ts");
    } else {
        s << htmlCell(std::string("?")) << htmlCell(std::string("?"));
    }
    const BSONElement h = op.getField("h");
    if (h.type() == NumberLong) {
        // The switch back to decimal is needed because std::hex stays set on the stream and would
        // change later integers. A negative hash prints as its 64-bit pattern: -1 gives
        // ffffffffffffffff.
        s << "<td>" << std::hex << static_cast<unsigned long long>(h.numberLong()) << std::dec << "</td>\n";
        shown.insert("h");
    } else {
        s << htmlCell(std::string("?"));
    }
    s << htmlCell(htmlEscape(op.getField("op").str())) << htmlCell(htmlEscape(op.getField("ns").str()));
    s << "<td>";
    for (BSONObjIterator it(op); it.hasMore();) {
        const BSONElement e = it.next();
        if (!shown.count(e.fieldName()))
            s << htmlEscape(e.toString()) << ' ';
    }
    s << "</td></tr>\n";
}

void writeReplSetLog(std::stringstream& s) {
    RamLog::get("rs")->toHTML(s);
}

// Writes one row from the last heartbeat data about another member. Values used in more than one
// cell are read into locals first, so that those cells agree with each other.
void Member::writeSummaryRow(std::stringstream& s) const {
    const HeartbeatInfo& hb = hbinfo();
    const double health = hb.health;
    // Up needs a health above 0, while the red mark below is tied to exactly 0, so a negative
    // health counts as down without being marked red.
    const bool up = health > 0;
    s << htmlRowStart();
    // The link goes to the same page on the member's own web port: a member on 27017 is linked at
    // 28017.
    s << htmlCell(htmlAnchor("http://" + urlHost(h().host()) + ":" + std::to_string(h().port() + kWebPortOffset) +
                                 "/_replSet",
                             "", htmlEscape(fullName())));
    s << htmlCell(id());
    s << htmlCell(htmlRed(formatted("%g", health), health == 0));
    s << htmlCell(htmlAgo(static_cast<time_t>(hb.upSince.load())));
    // Zero means that no heartbeat response has come yet; the optime cell below goes by the same
    // value and then shows "?".
    const std::int64_t lastHeartbeat = hb.lastHeartbeat;
    s << htmlCell(lastHeartbeat == 0 ? std::string("never") : htmlAgo(static_cast<time_t>(lastHeartbeat)) + " ago");
    s << htmlCell(config().votes);
    s << htmlCell(config().priority);
    const std::string stateName = toString(state());
    std::string stateText = stateName;
    if (config().hidden)
        stateText += " (hidden)";
    // A member that is down shows the state it was last known to have, in grey. That text is built
    // from stateName, so it leaves out the hidden mark.
    s << htmlCell(up || stateText.empty() ? stateText : htmlGrey("(was " + stateName + ")"));
    s << htmlCell(htmlGrey(htmlEscape(lastHeartbeatMessage()), !up));
    s << htmlCell(oplogLink(id(), "", lastHeartbeat == 0 ? std::string("?") : hb.opTime.load().toString()));
    const std::int32_t skew = hb.skew;
    // The marker for an unknown skew gives an empty cell instead of being printed as if it were a
    // number of seconds.
    s << htmlCell(skew == HeartbeatInfo::kSkewUnknown ? std::string() : htmlGrey(formatted("%d", skew), !up));
    s << htmlRowEnd();
}

void ReplSetImpl::writeSummaryPage(std::stringstream& s) {
    s << htmlTable(nullptr, false);
    s << htmlLabelRow("Set name:", htmlEscape(name()));
    s << htmlLabelRow("Majority up:", elect.majorityUp() ? "yes" : "no");
    const Member* const mine = self();
    // Read once, so that the lag and the optime in this member's row rest on the same position.
    const OpTime myLast = lastOpTimeWrittenValue();
    const Member* const primary = box.getPrimary();
    // There is no lag to show without a primary, on the primary itself, on an arbiter, or before
    // this member has written an entry.
    if (primary && primary != mine && !myConfig().arbiterOnly && myLast.getSecs() != 0) {
        // The primary's time is the one its last heartbeat brought, so it can be behind this
        // member's. The signed type keeps that readable: 1005 against 1000 gives 5 secs, 998
        // against 1000 gives -2 secs.
        const auto lag = static_cast<std::int32_t>(primary->hbinfo().opTime.load().getSecs() - myLast.getSecs());
        s << htmlLabelRow("Lag: ", formatted("%d", lag) + " secs");
    }
    s << htmlTableEnd();
    s << htmlTable(kMemberHeaders, true);
    const std::string minValid = minValidText();
    // Until here mine was only compared as a pointer; the row below dereferences it.
    verify(mine);

    // By id, so that every server lists the members in one order.
    std::map<unsigned, std::string> rows;
    {
        // This member has no heartbeat record of itself to show, so its row takes a fixed health
        // of 1, the server's start time and the state from box. One copy of the configuration
        // supplies votes, priority and the hidden mark.
        const MemberCfg own = myConfig();
        std::stringstream row;
        row << htmlRowStart();
        row << htmlCell(htmlEscape(mine->fullName() + " (me)"));
        row << htmlCell(mine->id());
        row << htmlCell(std::string("1"));
        row << htmlCell(htmlAgo(static_cast<time_t>(serverGlobalParams.startTime)));
        row << htmlCell(std::string());
        row << htmlCell(own.votes);
        row << htmlCell(own.priority);
        std::string state = stateAsHtml(box.getState());
        if (own.hidden)
            state += " (hidden)";
        row << htmlCell(state);
        row << htmlCell(htmlEscape(hbmsg()));
        row << htmlCell(oplogLink(mine->id(), minValid, myLast.toString()));
        row << htmlCell(std::string());
        row << htmlRowEnd();
        rows[mine->id()] = row.str();
    }
    for (const Member* m = head(); m; m = m->next()) {
        std::stringstream row;
        m->writeSummaryRow(row);
        rows[m->id()] = row.str();
    }
    for (const auto& [id, row] : rows)
        s << row;
    s << htmlTableEnd();
}

// Lists the oldest entries, then the newest, both in time order, using two queries on one
// connection. With 100 entries it shows 1 to 20 and 81 to 100. With 30, the second pass reads 30
// down to 21 and stops on meeting 20, so no entry appears twice.
void ReplSetImpl::writeOplogPage(unsigned memberId, std::stringstream& s) {
    const Member* const m = findById(memberId);
    if (!m) {
        s << "Error : can't find a member with id: " << memberId << '\n';
        return;
    }
    const std::string name = m->fullName();
    s << htmlParagraph("Server : " + htmlEscape(name) + "<br>ns : " + kRsOplogNs);

    OplogReader reader;
    if (!reader.connect(name)) {
        s << "couldn't connect to " << htmlEscape(name);
        return;
    }
    reader.query(kRsOplogNs, Query().sort("$natural", 1).obj, kOplogPageEntries, 0, nullptr);
    if (!reader.haveCursor()) {
        s << "couldn't query " << kRsOplogNs;
        return;
    }
    s << "<style type=\"text/css\" media=\"screen\">table { font-size:75% }\n</style>\n";
    s << htmlTable(kOplogHeaders, true);

    // Seconds of 0 mean not set. first keeps the time of the first entry, last ends as the time of
    // the final entry in the oldest-first pass, and end is filled by the second pass, so an empty
    // oplog gets no length line.
    OpTime first;
    OpTime last;
    OpTime end;
    int shown = 0;
    while (reader.more()) {
        const BSONObj op = reader.next();
        last = opTimeOf(op.getField("ts"));
        if (first.getSecs() == 0)
            first = last;
        writeOplogEntryRow(s, op);
        ++shown;
    }
    if (shown == 0) {
        s << kRsOplogNs << " is empty\n";
    } else {
        reader.query(kRsOplogNs, Query().sort("$natural", -1).obj, kOplogPageEntries, 0, nullptr);
        if (!reader.haveCursor()) {
            s << "couldn't query [2] " << kRsOplogNs;
            return;
        }
        std::string newest;
        bool more = reader.more();
        for (bool firstOfNewest = true; more; firstOfNewest = false) {
            const BSONObj op = reader.next();
            const OpTime t = opTimeOf(op.getField("ts"));
            // Set before the comparison with last, because in an oplog of 15 entries the very
            // first one read here is already last, and the length line still needs its time.
            if (firstOfNewest)
                end = t;
            if (t == last)
                break;
            std::stringstream row;
            writeOplogEntryRow(row, op);
            // Entries arrive newest first; putting each row in front of the earlier ones restores
            // time order.
            newest = row.str() + newest;
            more = reader.more();
        }
        // Empty when the first pass already listed everything, and then the row of dots is left
        // out too.
        if (!newest.empty())
            s << "<tr><td>...</td><td>...</td><td>...</td><td>...</td><td>...</td></tr>\n" << newest;
    }
    s << htmlTableEnd();
    s << htmlParagraph(timeToShortString(curTimeSeconds()) + " current time");
    if (end.getSecs() != 0)
        writeOplogLength(s, first, end);
}

// The pages ask for the same right as the replSetGetStatus command on "admin". The check comes
// before anything else, so a refused client gets that status whether or not a replica-set object
// exists and whatever the path.
Status writeReplSetWebPage(ClientBasic* client, const std::string& url, std::stringstream& s) {
    Command* const getStatus = Command::findCommand("replSetGetStatus");
    verify(getStatus);
    BSONObjBuilder request;
    request.append("replSetGetStatus", 1);
    const Status allowed = Command::checkAuthorization(getStatus, client, "admin", request.obj(), false);
    if (!allowed.isOK())
        return allowed;

    ReplSet* const rs = theReplSetObject();
    if (!rs)
        return Status(ErrorCode::IllegalOperation, "no replica set object");
    const std::size_t queryStart = url.find('?');
    // Without a '?' queryStart is npos and substr takes the whole url. The paths are compared in
    // full, so "/_replSet" does not catch the two longer names that begin with it.
    const std::string path = url.substr(0, queryStart);
    if (path == "/_replSet") {
        rs->writeSummaryPage(s);
        return Status::OK();
    }
    if (path == "/_replSetLog") {
        writeReplSetLog(s);
        return Status::OK();
    }
    if (path == "/_replSetOplog") {
        BSONObj params;
        if (queryStart != std::string::npos)
            MiniWebServer::queryParameters(params, StringData(url).substr(queryStart + 1));
        unsigned memberId = 0;
        const std::string idText = params.getField("_id").str();
        // A missing or non-decimal id is an error status here, while a well-formed id that no
        // member has returns OK, with the message written into the page by writeOplogPage.
        if (idText.empty() || !parseNumberFromStringWithBase(idText, 10, &memberId).isOK())
            return Status(ErrorCode::NoSuchKey, "no member id in " + url);
        rs->writeOplogPage(memberId, s);
        return Status::OK();
    }
    return Status(ErrorCode::NoSuchKey, "no replica set page " + url);
}

}  // namespace telvo
