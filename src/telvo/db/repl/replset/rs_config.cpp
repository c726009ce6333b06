/*
 * Turns a replica-set configuration document into a ReplSetConfig and back, refusing bad input
 * with coded errors. parse() goes through the top-level fields, the members, the settings and last
 * the majority, which is counted from the parsed members. Each member is read by parseMember(),
 * which ends in MemberCfg::check(), and parseMembers() then applies the rules that span members.
 * ReplSetConfig::check() is a separate step that parse() does not call: it tests the set name
 * against the server's own and the limits on the number of members and voters. The toBSON()
 * methods leave out optional values equal to the defaults.
 */
#include "telvo/db/repl/replset/rs_config.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_config_modes.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/warning_logs.h"

namespace telvo {

namespace {

// A member entry's failure that is a bare text rather than a coded error;
// the parse reports it as 13107.
struct MemberTextFailure {
    std::string text;
};

constexpr const char* kSpaces = " \t\n\v\f\r";

// Set once the deprecated-votes warning has been given in this process.
std::atomic<bool> votesWarningGiven{false};

bool isTopLevelField(StringData name) {
    return name == "_id" || name == "version" || name == "members" || name == "settings";
}

bool isMemberField(StringData name) {
    static const std::set<std::string> names{"_id",        "host",   "votes",        "priority", "arbiterOnly",
                                             "slaveDelay", "hidden", "buildIndexes", "tags",     "initialSync"};
    return names.count(name.toString()) != 0;
}

[[noreturn]] void badHost(const BSONObj& entry) {
    throw ReplSetConfigHostError("bad or missing host field? " + entry.toString());
}

// The trimmed "host" of an entry with an explicit port.
HostAndPort parseMemberHost(const BSONObj& entry) {
    const BSONElement host = entry.getField("host");
    if (host.type() != String)
        badHost(entry);
    std::string text = host.str();
    const std::size_t first = text.find_first_not_of(kSpaces);
    if (first == std::string::npos)
        badHost(entry);
    // Both ends are inclusive, hence the + 1: in "  a:1 " the text runs from 2 to 4, giving a
    // length of 3 and "a:1".
    text = text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
    try {
        const HostAndPort parsed(text);
        return HostAndPort(parsed.host(), parsed.port());
    } catch (const DBException&) {
        badHost(entry);
    }
}

void warnVotesDeprecated() {
    if (votesWarningGiven.load())
        return;
    log() << startupWarningsLog() << "\t\tWARNING: Having more than 1 vote on a single replicaset member is";
    log() << startupWarningsLog() << "\t\tdeprecated, as it causes issues with majority write concern. For";
    log() << startupWarningsLog() << "\t\tmore information, see "
          << "http://dochub.telvoadmin.invalid/replica-set-member-votes";
    votesWarningGiven = true;
}

// Steps of one member entry that run inside the parse's guard.
MemberCfg parseMember(const BSONObj& entry, int& localHosts) {
    MemberCfg m;
    // Unknown names are refused before any value is read, so a misspelt option is an error and not
    // silently ignored.
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement field = it.next();
        uassert(13434, "unexpected field '" + std::string(field.fieldName()) + "' in object",
                isMemberField(field.fieldNameSlice()));
    }

    const BSONElement id = entry.getField("_id");
    // Thrown as MemberTextFailure so that parseMembers() reports 13107; a failed uassert in this
    // function comes out as 13135.
    if (!id.isNumber())
        throw MemberTextFailure{"_id must be numeric"};
    m._id = id.numberInt();

    m.h = parseMemberHost(entry);
    if (isLocalHostAddress(m.h.host()))
        ++localHosts;

    m.arbiterOnly = entry.getField("arbiterOnly").trueValue();
    m.slaveDelay = entry.getField("slaveDelay").numberInt();
    // The options from here on are assigned only when present. An absent field keeps the value
    // that MemberCfg starts with, so absence and an explicit false differ for buildIndexes.
    const BSONElement hidden = entry.getField("hidden");
    if (!hidden.eoo())
        m.hidden = hidden.trueValue();
    const BSONElement buildIndexes = entry.getField("buildIndexes");
    if (!buildIndexes.eoo())
        m.buildIndexes = buildIndexes.trueValue();

    const BSONElement priority = entry.getField("priority");
    if (!priority.eoo())
        m.priority = priority.checkedNumber();
    const BSONElement votes = entry.getField("votes");
    if (!votes.eoo()) {
        (void)votes.checkedNumber();
        m.votes = static_cast<unsigned>(votes.numberLong());
    }
    if (m.votes > 1)
        warnVotesDeprecated();

    const BSONElement tags = entry.getField("tags");
    if (!tags.eoo()) {
        for (BSONObjIterator it(tags.Obj()); it.hasMore();) {
            const BSONElement tag = it.next();
            m.tags[tag.fieldName()] = tag.String();
        }
        uassert(14827, "arbiters cannot have tags", !m.arbiterOnly || m.tags.empty());
    }

    m.check();
    return m;
}

}  // namespace

// Holds the rules for a single member. The first failing test decides the code: slaveDelay -5 with
// priority 1 gives 13437, and with priority 0 gives 13438. votes is unsigned, so it needs no lower
// bound, and a NaN priority fails the first range test.
void MemberCfg::check() const {
    uassert(13126, "bad Member config",
            _id >= 0 && _id <= kMaxMemberId && priority >= 0 && priority <= kMaxPriority && votes <= kMaxVotes);
    uassert(13437, "slaveDelay requires priority be zero", slaveDelay == 0 || priority == 0);
    uassert(13438, "bad slaveDelay value", slaveDelay >= 0 && slaveDelay <= kMaxSlaveDelaySecs);
    uassert(13439, "priority must be 0 when hidden=true", priority == 0 || !hidden);
    uassert(13477, "priority must be 0 when buildIndexes=false", buildIndexes || priority == 0);
}

// The id and host are written in each case, the rest only when it differs from the literals here.
// Those literals have to agree with the initial values in MemberCfg, or a value could be lost when
// the document is parsed again.
BSONObj MemberCfg::toBSON() const {
    BSONObjBuilder b;
    b.append("_id", _id);
    b.append("host", h.toString());
    if (votes != 1)
        b.append("votes", static_cast<int>(votes));
    if (priority != 1.0)
        b.append("priority", priority);
    if (arbiterOnly)
        b.append("arbiterOnly", true);
    if (slaveDelay != 0)
        b.append("slaveDelay", slaveDelay);
    if (hidden)
        b.append("hidden", true);
    if (!buildIndexes)
        b.append("buildIndexes", false);
    if (!tags.empty()) {
        BSONObjBuilder t(b.subobjStart("tags"));
        for (const auto& [name, value] : tags)
            t.append(name, value);
        t.done();
    }
    return b.obj();
}

ReplSetConfig::ReplSetConfig() = default;
ReplSetConfig::~ReplSetConfig() = default;

// Fills this object in place and throws at the first error, keeping what was read so far, so the
// object is not to be used after a failure. parseMembers() appends without clearing, so call this
// on a fresh object.
void ReplSetConfig::parse(const BSONObj& cfg) {
    for (BSONObjIterator it(cfg); it.hasMore();) {
        const BSONElement field = it.next();
        uassert(13434, "unexpected field '" + std::string(field.fieldName()) + "' in object",
                isTopLevelField(field.fieldNameSlice()));
    }
    md5 = cfg.md5Hex();
    _id = cfg.getField("_id").String();

    const BSONElement versionField = cfg.getField("version");
    // A missing version keeps the initial value and is left to check(); a given one of 0 or less
    // fails here with 13115.
    if (!versionField.eoo()) {
        version = versionField.numberInt();
        uassert(13115, std::string("bad ") + kReplSetConfigNs + " config: version", version > 0);
    }

    parseMembers(cfg);
    uassert(13117, std::string("bad ") + kReplSetConfigNs + " config", !_id.empty());

    const BSONElement settings = cfg.getField("settings");
    if (!settings.eoo())
        parseSettings(settings);

    computeMajority();
}

void ReplSetConfig::parseMembers(const BSONObj& cfg) {
    std::vector<BSONElement> entries;
    try {
        entries = cfg.getField("members").Array();
    } catch (const DBException&) {
        uassertFailed(13131, "replSet error parsing (or missing) 'members' field in config object");
    }

    int localHosts = 0;
    std::set<int> ids;
    std::set<std::string> hosts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Outside the guard below, so an entry that is not an object raises the error of Obj()
        // itself and not 13135.
        const BSONObj entry = entries[i].Obj();
        const std::string index = std::to_string(i);
        MemberCfg m;
        try {
            m = parseMember(entry, localHosts);
        } catch (const MemberTextFailure& failure) {
            log() << RamLog::get("rs") << "replSet cfg parsing exception for members[" << index << "] " << failure.text;
            uassertFailed(13107, "replSet members[" + index + "] " + failure.text);
        } catch (const DBException& e) {
            log() << RamLog::get("rs") << "replSet cfg parsing exception for members[" << index << "] " << e.what();
            uassertFailed(13135, "bad config for member[" + index + "] " + e.what());
        }
        const std::string hostAndPort = m.h.toString();
        // A repeat of either value is enough: id 0 on both a:1 and b:1 gives 13108 too, although
        // the text speaks of hosts.
        if (ids.count(m._id) || hosts.count(hostAndPort)) {
            log() << RamLog::get("rs") << "replSet " << cfg.toString();
            uassertFailed(13108, "bad replset config -- duplicate hosts in the config object?");
        }
        ids.insert(m._id);
        hosts.insert(hostAndPort);
        members.push_back(std::move(m));
    }

    // All or none: with three members, one or two local hosts are refused and three accepted,
    // since a member elsewhere would take localhost to mean itself.
    uassert(13393, "can't use localhost in repl set member names except when using it for all members",
            localHosts == 0 || static_cast<std::size_t>(localHosts) == entries.size());
}

void ReplSetConfig::parseSettings(const BSONElement& settingsField) {
    const BSONObj settings = settingsField.Obj();

    const BSONElement modes = settings.getField("getLastErrorModes");
    if (!modes.eoo())
        parseModes(modes.Obj());

    const BSONElement defaults = settings.getField("getLastErrorDefaults");
    // getOwned() gives the field its own buffer, so it stays valid after cfg is gone. A value that
    // is not an object is passed over without error.
    if (defaults.type() == Object)
        getLastErrorDefaults = defaults.embeddedObject().getOwned();

    const BSONElement timeout = settings.getField("heartbeatTimeoutSecs");
    if (!timeout.eoo()) {
        const int seconds = timeout.numberInt();
        uassert(16438, "Heartbeat timeout must be non-negative", seconds >= 0);
        heartbeatTimeoutSecs = seconds;
    }

    const BSONElement chaining = settings.getField("chainingAllowed");
    if (!chaining.eoo() && !chaining.trueValue())
        chainingAllowed = false;
}

void ReplSetConfig::check() const {
    const std::string ourSetName = replSettings.ourSetName();
    uassert(13132, "nonmatching repl set name in _id field: " + _id + " vs. " + ourSetName, _id == ourSetName);
    uassert(13308, "replSet bad config version #", version > 0);
    uassert(13133, "replSet bad config no members", !members.empty());
    uassert(13309, "replSet bad config maximum number of members is 12",
            members.size() <= static_cast<std::size_t>(kMaxMembers));
    // Counts members that have a vote, not the votes. By the limits in the messages, a set of 12
    // needs at least five members with votes 0.
    const auto voters = std::count_if(members.begin(), members.end(), [](const MemberCfg& m) { return m.votes != 0; });
    uassert(13612, "replSet bad config maximum number of voting members is 7", voters <= kMaxVotingMembers);
    uassert(13613, "replSet bad config no voting members", voters > 0);
}

BSONObj ReplSetConfig::toBSON() const {
    BSONObjBuilder b;
    b.append("_id", _id);
    b.append("version", version);
    std::vector<BSONObj> entries;
    entries.reserve(members.size());
    for (const MemberCfg& m : members)
        entries.push_back(m.toBSON());
    b.appendArrayOfObjects("members", entries);

    // Collected apart from b, so that settings is left out when nothing in it differs from the
    // defaults.
    BSONObjBuilder settings;
    if (!rules.empty()) {
        BSONObjBuilder modes(settings.subobjStart("getLastErrorModes"));
        for (const auto& [name, rule] : rules) {
            BSONObjBuilder mode(modes.subobjStart(name));
            for (const TagClause* clause : rule->clauses)
                mode.append(clause->name, clause->target);
            // Builders close from the inside out: each mode before modes, and modes before
            // settings takes its next field.
            mode.done();
        }
        modes.done();
    }
    if (!getLastErrorDefaults.isEmpty())
        settings.append("getLastErrorDefaults", getLastErrorDefaults);
    if (heartbeatTimeoutSecs != kDefaultHeartbeatTimeoutSecs)
        settings.append("heartbeatTimeoutSecs", heartbeatTimeoutSecs);
    if (!chainingAllowed)
        settings.append("chainingAllowed", false);
    const BSONObj settingsDoc = settings.obj();
    if (!settingsDoc.isEmpty())
        b.append("settings", settingsDoc);
    return b.obj();
}

// Arbiters hold no data and cannot confirm a write, so the count is capped at the number of other
// members. Five members without arbiters give min(3, 5) = 3; four with two arbiters give min(3, 2)
// = 2, where 3 could never be reached. A set of arbiters alone gives 0.
void ReplSetConfig::computeMajority() {
    const int total = static_cast<int>(members.size());
    const int arbiters =
        static_cast<int>(std::count_if(members.begin(), members.end(), [](const MemberCfg& m) { return m.arbiterOnly; }));
    majority = std::min(total / 2 + 1, total - arbiters);
}

// An empty result means that no rule has this name, which keeps an unknown mode apart from
// whatever time last() returns.
std::optional<OpTime> ReplSetConfig::modeRuleLast(const std::string& mode) const {
    const auto rule = rules.find(mode);
    if (rule == rules.end())
        return std::nullopt;
    return rule->second->last();
}

}  // namespace telvo
