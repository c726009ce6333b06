// The status document of the replica set as this member sees it (the reply
// of replSetGetStatus) and the small lookups the heartbeat, the state manager
// and the step-down command share with it. Nothing here takes the
// replica-set lock: the member records are never freed, and their heartbeat
// values are read one untorn value at a time while the state manager's
// thread replaces them, so one member's document may mix two successive
// heartbeats.
#include "telvo/db/repl/replset/rs.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

std::atomic<bool> blindTestFlag{false};

namespace {

// A heartbeat message older than this is not reported.
constexpr time_t kRecentMessageSecs = 120;
constexpr unsigned long long kMillisPerSecond = 1000;

// Seconds from since to now as the low 32 bits of the difference.
int secondsSince(time_t now, std::int64_t since) {
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(now) - since));
}

Date_t dateOfSeconds(std::int64_t seconds) {
    return Date_t(static_cast<unsigned long long>(seconds) * kMillisPerSecond);
}

void appendOpTime(BSONObjBuilder& b, const OpTime& op) {
    b.appendTimestamp("optime", op.asULL());
    b.appendDate("optimeDate", dateOfSeconds(op.getSecs()));
}

}  // namespace

std::string ReplSetImpl::recentMessage() const {
    return recentMessageAt(curTimeSeconds());
}

std::string ReplSetImpl::recentMessageAt(time_t now) const {
    if (now - hbmsgTime() > kRecentMessageSecs)
        return std::string();
    return hbmsg();
}

Member* ReplSetImpl::findByHostText(const std::string& hostText) const {
    Member* const mine = _self.load();
    if (mine && mine->fullName() == hostText)
        return mine;
    for (Member* m = head(); m; m = m->next()) {
        if (m->fullName() == hostText)
            return m;
    }
    return nullptr;
}

OpTime ReplSetImpl::closestElectableOpTime() const {
    OpTime closest;
    for (const Member* m = head(); m; m = m->next()) {
        if (!m->hbinfo().up())
            continue;
        const OpTime theirs = m->hbinfo().opTime;
        if (theirs > closest && m->config().electable()) {
            log() << m->fullName() << " is now closest at " << theirs.toString();
            closest = theirs;
        }
    }
    return closest;
}

void ReplSetImpl::forwardHandshakesUpstream() {
    if (box.getState() == MemberState::kPrimary)
        return;
    SyncSourceFeedbackChannel* const feedback = syncSourceFeedback();
    if (feedback && feedback->upstreamSupportsUpdatePosition())
        feedback->requestHandshakeForwarding();
}

void ReplSetImpl::appendStatus(BSONObjBuilder& b) {
    appendStatusAt(b, curTimeSeconds());
}

void ReplSetImpl::appendStatusAt(BSONObjBuilder& b, time_t now) {
    const Member* const mine = _self.load();
    verify(mine);
    const MemberState myState = box.getState();

    std::vector<BSONObj> members;
    {
        BSONObjBuilder own;
        own.append("_id", static_cast<int>(mine->id()));
        own.append("name", mine->fullName());
        own.append("health", 1.0);
        own.append("state", static_cast<int>(myState));
        own.append("stateStr", toString(myState));
        own.append("uptime", secondsSince(now, serverGlobalParams.startTime));
        if (!myConfig().arbiterOnly)
            appendOpTime(own, lastOpTimeWrittenValue());
        if (const int maintenance = _maintenanceMode.load())
            own.append("maintenanceMode", maintenance);
        // Only the process's own object (the one whose oplog position the
        // writers keep) shows its heartbeat message.
        if (replSetOplogPosition() == &oplogPositionRecord()) {
            const std::string message = recentMessageAt(now);
            if (!message.empty())
                own.append("infoMessage", message);
        }
        own.append("self", true);
        members.push_back(own.obj());
    }
    for (const Member* m = head(); m; m = m->next()) {
        const HeartbeatInfo& hb = m->hbinfo();
        BSONObjBuilder other;
        other.append("_id", static_cast<int>(m->id()));
        other.append("name", m->fullName());
        const double health = hb.health;
        other.append("health", health);
        const MemberState state = hb.state;
        other.append("state", static_cast<int>(state));
        other.append("stateStr", health == 0 ? "(not reachable/healthy)" : toString(state));
        const std::int64_t upSince = hb.upSince;
        other.append("uptime", upSince != 0 ? secondsSince(now, upSince) : 0);
        if (!m->config().arbiterOnly)
            appendOpTime(other, hb.opTime);
        other.appendDate("lastHeartbeat", dateOfSeconds(hb.lastHeartbeat));
        other.appendDate("lastHeartbeatRecv", dateOfSeconds(hb.lastHeartbeatRecv));
        other.append("pingMs", static_cast<int>(hb.pingMs.load()));
        const std::string message = m->lastHeartbeatMessage();
        if (!message.empty())
            other.append("lastHeartbeatMessage", message);
        if (hb.authIssue)
            other.append("authenticated", false);
        const std::string syncingTo = hb.syncingTo.get();
        if (!syncingTo.empty())
            other.append("syncingTo", syncingTo);
        members.push_back(other.obj());
    }
    // Every document begins with its int "_id": the order is the ids'.
    std::sort(members.begin(), members.end(),
              [](const BSONObj& a, const BSONObj& b) { return a.woCompare(b) < 0; });

    b.append("set", name());
    b.appendDate("date", dateOfSeconds(now));
    b.append("myState", static_cast<int>(myState));
    if (myState != MemberState::kPrimary && myState != MemberState::kRemoved) {
        if (DataSyncThreads* const sync = dataSync()) {
            if (const Member* const target = sync->getSyncTarget())
                b.append("syncingTo", target->fullName());
        }
    }
    b.appendArrayOfObjects("members", members);
    if (blindTestFlag.load())
        b.append("blind", true);
}

}  // namespace telvo
