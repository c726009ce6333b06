// The replica-set web status pages: HTML fragments that show the set as this
// member sees it (ReplSetImpl::writeSummaryPage with a Member::writeSummaryRow
// per member), one member's oplog (ReplSetImpl::writeOplogPage, with a row
// per entry) and the replica-set log. The caller writes the document head
// and body around them.
//
// Host names, heartbeat messages, the set's name and oplog entries come from
// peers and operators; every text shown is escaped and every part of a link
// encoded, so no value can add markup to a page. writeReplSetWebPage is how
// the pages are served: only to a client that may run replSetGetStatus.
//
// The pages keep no state; they run on the caller's thread, read the member
// records as the status document does, and the oplog page opens a
// connection of its own for each call.
#pragma once

#include <iosfwd>
#include <string>

#include "telvo/foundation/status.h"

namespace telvo {

class BSONObj;
class ClientBasic;

// Appends the row of one oplog entry: its time, "h", "op", "ns" and the rest
// of its fields.
void writeOplogEntryRow(std::stringstream& s, const BSONObj& op);

// Appends the HTML form of the in-memory log "rs".
void writeReplSetLog(std::stringstream& s);

// Appends the page a web path names for client: "/_replSet" the summary
// page, "/_replSetOplog?_id=<member id>" that member's oplog page,
// "/_replSetLog" the replica-set log. Unauthorized (and nothing appended)
// when client may not run replSetGetStatus; IllegalOperation while this
// server has no replica-set object; NoSuchKey for another path or a
// missing or malformed id.
Status writeReplSetWebPage(ClientBasic* client, const std::string& url, std::stringstream& s);

}  // namespace telvo
