/*
 * Turns the modes document of a configuration into linked groups, clauses and rules, and then
 * moves those as members report. parseModes gets one prototype per tag from buildTagGroups and
 * copies it into a clause for each criterion of a mode. Later a report enters at
 * MemberCfg::advanceGroups, which takes groupsMutex and calls down from group to clause to rule,
 * where setLast publishes the new position.
 */
#include "telvo/db/repl/replset/rs_config_modes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

mutex& groupsMutex() {
    // Allocated once and never deleted, so a thread that still reports while static objects are
    // destroyed finds a live mutex.
    static mutex* const groups = new mutex("groupsMutex");
    return *groups;
}

void TagValueGroup::advance(const OpTime& op) {
    if (last >= op)
        return;
    // Set before the clauses are told, because they read it back through their group maps.
    last = op;
    for (TagClause* clause : clauses)
        clause->advance(op);
}

// A clause stands at the newest position that needed of its groups hold,
// recomputed from all its groups whenever one of them moves. Moving it only
// to the position being reported at that moment would leave it behind for
// good once the groups get there in different reports (A at 11 first, B
// at 12 later: 11 is held by both, but neither report finds two groups at
// its own position), and a write waiting for the mode would never end.
void TagClause::advance(const OpTime& op) {
    // Raising one group to op cannot change the needed-th newest position when that is already at
    // op or later.
    if (last >= op)
        return;
    // needed can be 0 or less when this server counts for the clause, and rank - 1 must not wrap
    // below zero.
    const std::size_t rank = static_cast<std::size_t>(std::max(needed, 1));
    if (groups.size() < rank)
        return;
    std::vector<OpTime> positions;
    positions.reserve(groups.size());
    for (const auto& entry : groups)
        positions.push_back(entry.second->last);
    // Newest first, so index rank - 1 holds the position that rank groups have reached: 10, 20 and
    // 30 with needed 2 give 20. Groups holding this server stay at their initial position and so
    // add nothing.
    std::nth_element(positions.begin(), positions.begin() + (rank - 1), positions.end(), std::greater<OpTime>());
    const OpTime reached = positions[rank - 1];
    if (reached <= last)
        return;
    last = reached;
    rule->recompute();
}

std::string TagClause::toString() const {
    return name + ": {TagClause toString TEMPORARILY DISABLED}";
}

void ModeRule::recompute() {
    if (clauses.empty())
        return;
    OpTime oldest = clauses.front()->last;
    for (const TagClause* clause : clauses)
        oldest = std::min(oldest, clause->last);
    setLast(oldest);
}

std::string ModeRule::toString() const {
    std::string text = "{";
    for (const TagClause* clause : clauses)
        text += clause->toString() + ",";
    return text + "}";
}

TagValueGroup* TagRuleSet::newGroup(const std::string& value) {
    _groups.push_back(std::make_unique<TagValueGroup>(value));
    return _groups.back().get();
}

TagClause* TagRuleSet::newClause(const TagClause& prototype) {
    // The copy points at the prototype's groups but has its own last, needed and rule, so two
    // modes naming the same tag advance independently.
    _clauses.push_back(std::make_unique<TagClause>(prototype));
    return _clauses.back().get();
}

ModeRule* TagRuleSet::newRule() {
    _rules.push_back(std::make_unique<ModeRule>());
    return _rules.back().get();
}

void MemberCfg::advanceGroups(const OpTime& op) const {
    mutex::Guard lock(groupsMutex());
    for (TagValueGroup* group : groups)
        group->advance(op);
}

std::map<std::string, TagClause> ReplSetConfig::buildTagGroups() {
    std::map<std::string, TagClause> prototypes;
    for (MemberCfg& m : members) {
        for (const auto& [tagName, tagValue] : m.tags) {
            TagClause& prototype = prototypes[tagName];
            prototype.name = tagName;
            TagValueGroup*& group = prototype.groups[tagValue];
            if (!group)
                group = _tagRules->newGroup(tagValue);
            // Entry addresses are stored, so members must not be resized before parseModes has
            // read them.
            group->members.insert(&m);
        }
    }
    return prototypes;
}

void ReplSetConfig::parseModes(const BSONObj& modes) {
    if (!_tagRules)
        _tagRules = std::make_shared<TagRuleSet>();
    std::map<std::string, TagClause> prototypes = buildTagGroups();

    for (BSONObjIterator modeIt(modes); modeIt.hasMore();) {
        const BSONElement modeField = modeIt.next();
        uassert(14046, "getLastErrorMode rules must be objects", modeField.type() == Object);
        const BSONObj mode = modeField.embeddedObject();
        ModeRule* const rule = _tagRules->newRule();
        std::size_t selfOnly = 0;

        for (BSONObjIterator it(mode); it.hasMore();) {
            const BSONElement criterion = it.next();
            uassert(14829, "getLastErrorMode criteria must be numeric", criterion.isNumber());
            // Fractions are cut off before the check below: 1.9 counts as 1, and 0.5 as 0, which
            // is refused.
            const int count = criterion.numberInt();
            uassert(14828, "getLastErrorMode criteria must be greater than 0: " + criterion.toString(), count > 0);

            const std::string tagName = criterion.fieldName();
            // A tag that no member carries gets an empty prototype here, and the group count below
            // then refuses it.
            TagClause* const clause = _tagRules->newClause(prototypes[tagName]);
            uassert(14831,
                    "mode " + mode.toString() + " requires " + std::to_string(count) + " tagged with " + tagName +
                        ", but only " + std::to_string(clause->groups.size()) + " with this tag were found",
                    clause->groups.size() >= static_cast<std::size_t>(count));
            clause->name = tagName;
            clause->target = clause->needed = count;

            for (const auto& entry : clause->groups) {
                TagValueGroup* const group = entry.second;
                group->clauses.push_back(clause);
                bool holdsSelf = false;
                for (const MemberCfg* m : group->members) {
                    if (m->h.isSelf()) {
                        --clause->needed;
                        holdsSelf = true;
                    }
                }
                // Handing a group of this server to its other members would count it twice: with
                // self and b in ny, {dc: 2} still needs one other value, and a report from b would
                // pass for it.
                if (!holdsSelf) {
                    mutex::Guard lock(groupsMutex());
                    for (MemberCfg* m : group->members) {
                        m->groups.insert(group);
                        m->groupsOwner = _tagRules;
                    }
                }
            }
            // Below 0 when this server stands in the groups under more than
            // one name: it alone still holds every write.
            if (clause->needed <= 0) {
                clause->last = maxModeOpTime();
                ++selfOnly;
            }
            clause->rule = rule;
            rule->clauses.push_back(clause);
        }

        // An empty mode arrives with 0 equal to 0 and so accepts every write. With one clause
        // still waiting, the rule stays at its initial position until reports move it.
        if (selfOnly == rule->clauses.size())
            rule->setLast(maxModeOpTime());
        LOG(1) << RamLog::get("rs") << "replSet new rule " << modeField.fieldName() << ": " << rule->toString();
        // A repeated mode name replaces the pointer; the earlier rule stays owned by _tagRules,
        // and its clauses still sit in their groups.
        rules[modeField.fieldName()] = rule;
    }
}

}  // namespace telvo
