// replSetInitiate and the check it shares with replSetReconfig: that every
// member of a proposed configuration can be reached and agrees to join.
#pragma once

namespace telvo {

class BSONObjBuilder;
class ReplSetConfig;

// Throws a user error when cfg cannot be adopted: a member is unreachable,
// in another set, or (initial) already holds a configuration or data.
// result may receive "info" fields.
void checkMembersReachable(const ReplSetConfig& cfg, BSONObjBuilder& result, bool initial);

}  // namespace telvo
