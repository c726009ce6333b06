// ReplSetConfig: a replica set's configuration document in memory: the set's
// name, its version, one MemberCfg per member in document order, and the
// settings (the write-concern modes compiled into ModeRules, the default
// write concern, the heartbeat time-out, whether secondaries may sync from
// secondaries). The document is the only one of "local.system.replset" on
// every member; it comes from operators (replSetInitiate, replSetReconfig)
// and from peers (heartbeat replies), so parse refuses every malformed or
// out-of-range document with a coded user error and never repairs one.
//
// A ReplSetConfig is created empty, filled once by parse and not changed
// afterwards, except that the modes' value groups advance as members report
// positions (rs_config_modes.h). Its member entries are addressed by
// reference by the compiled modes, so the object is neither copied nor
// moved. Parsing, checking and writing run on one thread over an object no
// other thread sees yet; afterwards every thread may read it.
//
// MemberCfg is one member entry: a plain value, copied freely (the live
// member objects hold copies); copies share the value groups of the entry,
// and keep them alive.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class Member;
class ModeRule;
class TagClause;
class TagRuleSet;
class TagValueGroup;

// The collection that holds a member's configuration as its only document.
inline constexpr const char* kReplSetConfigNs = "local.system.replset";

// The host failure of a member entry: not of the database exception family,
// so that it passes through the per-member guard of the parse untranslated.
// Its text is "bad or missing host field? " followed by the entry.
class ReplSetConfigHostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemberCfg {
public:
    static constexpr int kMaxMemberId = 255;
    static constexpr unsigned kMaxVotes = 100;
    static constexpr double kMaxPriority = 1000;
    static constexpr int kMaxSlaveDelaySecs = 366 * 24 * 60 * 60;

    // The per-member limits; user errors 13126, 13437, 13438, 13439, 13477.
    void check() const;

    // The entry as a document: _id and host always, every other field only
    // when it differs from its default.
    BSONObj toBSON() const;

    // Not an arbiter and a priority above 0: may become primary.
    bool electable() const {
        return !arbiterOnly && priority > 0;
    }

    // Advances every value group of this entry to op, the position the
    // member reported, and the clauses and rules that count them. Takes
    // groupsMutex for the whole advance; never fails.
    void advanceGroups(const OpTime& op) const;

    int _id = -1;
    unsigned votes = 1;
    // Always with an explicit port once parsed.
    HostAndPort h;
    double priority = 1.0;
    bool arbiterOnly = false;
    int slaveDelay = 0;  // seconds
    bool hidden = false;
    bool buildIndexes = true;
    std::map<std::string, std::string> tags;
    // The value groups this member's reports advance; empty until the modes
    // are compiled. Guarded by groupsMutex.
    std::set<TagValueGroup*> groups;
    // Keeps the groups (and the clauses and rules they reach) alive while
    // this entry or a copy of it refers to them; whoever replaces groups
    // replaces it with them, under groupsMutex.
    std::shared_ptr<TagRuleSet> groupsOwner;
};

class ReplSetConfig {
public:
    static constexpr int kMaxMembers = 12;
    static constexpr int kMaxVotingMembers = 7;
    static constexpr int kDefaultHeartbeatTimeoutSecs = 10;
    // The version of a fresh object: no configuration document.
    static constexpr int kNoConfigVersion = -2;

    ReplSetConfig();
    ~ReplSetConfig();
    ReplSetConfig(const ReplSetConfig&) = delete;
    ReplSetConfig& operator=(const ReplSetConfig&) = delete;

    // Fills this fresh object from a configuration document. Every failure is
    // a user error of the database exception family with its code, except a
    // member entry's missing or malformed host, which is a
    // ReplSetConfigHostError. A failed parse leaves the object partly filled;
    // the caller discards it. A document without "version" leaves version as
    // it was.
    void parse(const BSONObj& cfg);

    // The set-wide limits, applied when a configuration is loaded from a host
    // or saved: the set name this server was started with (13132), a
    // positive version (13308), 1 to 12 members (13133, 13309), 1 to 7
    // voting members (13613, 13612).
    void check() const;

    // The document form, which parses back to an equal configuration.
    BSONObj toBSON() const;
    // The text of toBSON, as log lines show a configuration.
    std::string toString() const {
        return toBSON().toString();
    }

    // The members a "majority" write concern needs: n / 2 + 1 of the n
    // entries, but no more than the entries that are not arbiters.
    void computeMajority();
    int getMajority() const {
        return majority;
    }

    // The newest operation known to satisfy the write-concern mode of that
    // name (read without groupsMutex); none when no mode has the name.
    std::optional<OpTime> modeRuleLast(const std::string& mode) const;

    // Compiles the "getLastErrorModes" document into rules and gives the
    // members the value groups they advance; user errors 14046, 14828,
    // 14829, 14831. Called by parse once every member entry is in place.
    void parseModes(const BSONObj& modes);

    // ---- Loading, checking and saving (rs_config_load.cpp).
    //
    // The version of an object that holds no configuration tells why: -2
    // there is no configuration document, -3 the host's collection could not
    // be read or holds more than one document, -4 no connection to the host
    // could be made, -5 the object was reset, or the probe of the host failed
    // or found it not in replica-set mode.

    // version -5 and not ok; nothing else changes.
    void reset();
    // Fills this fresh object from a document a caller gives: the parse,
    // then, with force, a version raised by 10000 and a pseudo-random amount
    // below 100000 (so that a forced configuration outranks the members'),
    // and a version of at least 1. Throws what the parse throws; the
    // set-wide check is not applied.
    void initFrom(const BSONObj& doc, bool force);
    // A new object built with initFrom; force as there.
    static std::unique_ptr<ReplSetConfig> fromDocument(const BSONObj& doc, bool force = false);
    // The configuration document of this server's own collection, through
    // the in-process client: a fresh object (version -2) when there is none;
    // the parse's failures pass to the caller.
    static std::unique_ptr<ReplSetConfig> loadLocal();
    // The configuration of host h, which may be this server (read then
    // through the in-process client when no connection can be made).
    // Another host is probed with a heartbeat first. Failures to reach or to
    // read the host are logged and leave an object that is not ok, its
    // version telling why; a fetched document that fails the parse or the
    // set-wide check throws.
    static std::unique_ptr<ReplSetConfig> loadFromHost(const HostAndPort& h);
    // Checks this configuration and stores it as the only document of
    // "local.system.replset", in the "local" database's write context. A
    // non-empty comment is written to the oplog as a no-op note when there is
    // no replica-set object yet or this server is primary; when that note
    // fails the collection is put back as it was and the failure passes on.
    void saveConfigLocally(const BSONObj& comment) const;
    // Whether this, the current configuration, may be replaced by
    // newConfig: false with errmsg for another set name or a version that
    // does not increase; user errors 13645, 13432, 13476, 13510 for a member
    // that may not change so, 13433 unless newConfig names this server
    // exactly once. The replica-set object must exist (verify).
    bool checkChangeAllowed(const ReplSetConfig& newConfig, std::string& errmsg) const;
    // Gives each record of the member list from head whose "host:port" is
    // that of an entry the entry's value groups, under groupsMutex.
    void copyGroupsToMembers(Member* head) const;
    // The hosts of the entries that are not this server, in member order.
    std::vector<HostAndPort> otherMemberHosts() const;

    struct HeartbeatOptions {
        int heartbeatSleepMillis = 2000;
        int heartbeatTimeoutMillis = 10000;
        int heartbeatConnRetries = 2;
    };

    // In document order; not changed after parse, since the value groups
    // refer to the entries.
    std::vector<MemberCfg> members;
    // The set name.
    std::string _id;
    int version = kNoConfigVersion;
    HeartbeatOptions heartbeatOptions;
    // The MD5 of the bytes the object was parsed from, in lower-case hex.
    std::string md5;
    BSONObj getLastErrorDefaults;
    // Mode name to its compiled rule, owned by the rule set below.
    std::map<std::string, ModeRule*> rules;
    bool constructed = false;
    bool chainingAllowed = true;
    int majority = -1;
    // Set by the builders once the object holds a usable configuration.
    bool ok = false;
    int heartbeatTimeoutSecs = kDefaultHeartbeatTimeoutSecs;

private:
    void fillFromHost(const HostAndPort& h);
    void parseMembers(const BSONObj& cfg);
    void parseSettings(const BSONElement& settings);
    // Tag name to a prototype clause whose groups hold every value of the
    // tag among the members; the groups are made in _tagRules.
    std::map<std::string, TagClause> buildTagGroups();

    // The groups, clauses and rules compiled from the modes.
    std::shared_ptr<TagRuleSet> _tagRules;
};

}  // namespace telvo
