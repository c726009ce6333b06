// The compiled write-concern modes of a replica-set configuration. A mode
// such as {dc: 2, rack: 3} asks that members carrying at least 2 distinct
// values of the tag dc and 3 of rack hold a write. Compiling it makes one
// TagClause per tag of the mode, each over the TagValueGroups of its tag
// (one group per value, holding the members that carry it), and one
// ModeRule over the clauses. As members report positions their groups
// advance; a clause's last is the newest position that enough of its groups
// have reached, and a rule's last the oldest of its clauses'. A write at op
// satisfies the mode once op <= the rule's last.
//
// A group that holds this server is never advanced: the server holds every
// write it issued, so the clause counts it at compile time by needing one
// group fewer (needed).
//
// Ownership: the groups, clauses and rules of one configuration refer to one
// another by plain pointers and are owned together by one TagRuleSet, which
// the configuration and every member entry (and its copies) that refers to
// its groups share. A group's members point into its configuration's entries
// and are read only while the modes compile.
//
// Thread-safety: groupsMutex guards the members' group sets and every last
// value and clause list that an advance touches; an advance holds it
// throughout. The write-concern wait reads a rule's last without it, as one
// atomic 64-bit value.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/optime.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class MemberCfg;
class ModeRule;
class TagClause;

// The one process-wide mutex of the value groups; a leaf of the lock order.
mutex& groupsMutex();

// The position of a clause or rule that every write satisfies: seconds and
// increment both 2^31 - 1.
inline OpTime maxModeOpTime() {
    return OpTime(0x7fffffffU, 0x7fffffffU);
}

// The members of one configuration that carry one value of one tag.
class TagValueGroup {
public:
    explicit TagValueGroup(std::string value) : name(std::move(value)) {}

    // Moves the group to op when op is newer, and lets its clauses catch up.
    // The caller holds groupsMutex.
    void advance(const OpTime& op);

    std::string name;  // the tag value
    // The newest position any of its members has reported.
    OpTime last;
    // Every clause, of every mode, that counts this group.
    std::vector<TagClause*> clauses;
    std::set<MemberCfg*> members;
};

// One requirement of one mode: target distinct values of the tag name.
class TagClause {
public:
    // Recomputes last from the groups' positions after one of them moved to
    // op, then the rule's. The caller holds groupsMutex.
    void advance(const OpTime& op);

    // The tag name and a fixed placeholder; the groups are not listed.
    std::string toString() const;

    // The newest position that at least needed groups have reached.
    OpTime last;
    // Tag value to its group: every value of the tag in the configuration.
    std::map<std::string, TagValueGroup*> groups;
    ModeRule* rule = nullptr;
    std::string name;  // the tag name
    // The configured count, written back with the configuration.
    int target = 0;
    // target less one for every member entry of the groups that is this
    // server: the groups other than this server's that must hold a write.
    int needed = 0;
};

// The compiled form of one mode.
class ModeRule {
public:
    // In the order of the mode document.
    std::vector<TagClause*> clauses;

    // The newest position that satisfies every clause; a single atomic load.
    OpTime last() const {
        const unsigned long long value = _last.load();
        return OpTime(static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value));
    }
    void setLast(const OpTime& op) {
        _last.store(op.asULL());
    }

    // last = the oldest last among the clauses. The caller holds
    // groupsMutex.
    void recompute();

    // "{" then each clause's text followed by ",", then "}".
    std::string toString() const;

private:
    std::atomic<unsigned long long> _last{0};
};

// The groups, clauses and rules one configuration compiles, owned together.
class TagRuleSet {
public:
    TagValueGroup* newGroup(const std::string& value);
    TagClause* newClause(const TagClause& prototype);
    ModeRule* newRule();

private:
    std::vector<std::unique_ptr<TagValueGroup>> _groups;
    std::vector<std::unique_ptr<TagClause>> _clauses;
    std::vector<std::unique_ptr<ModeRule>> _rules;
};

}  // namespace telvo
