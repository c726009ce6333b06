// replSetInitiate, which turns a server started in replica-set mode but
// without a configuration into the first member of a new set, and the check
// it shares with replSetReconfig: that every member of a proposed
// configuration can be reached and agrees to join.
#pragma once

namespace telvo {

class BSONObjBuilder;
class ReplSetConfig;

// Throws a user error when cfg cannot be adopted: it must name this server
// exactly once (13278, 13279), as a member that can become primary (13420);
// no member may expect another set name (13145), belong to a set already
// (13256, or for a reconfiguration hold a version at least cfg's, 13341), or
// (initial) hold data (13311). A member that cannot be reached fails an
// initiation (13144); a reconfiguration tolerates unreachable members while
// their votes stay within the minority, and lists them in result's "down".
// Sends each other member a heartbeat and blocks on it.
void checkMembersReachable(const ReplSetConfig& cfg, BSONObjBuilder& result, bool initial);

}  // namespace telvo
