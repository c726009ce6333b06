// Helpers for tests of the replica-set object: a ReplSet built from a
// configuration document, its first member (or the one at selfIndex) the own
// record and the others in document order on the member list; the count of
// lines of an in-memory log that contain a text; a recorder of the pauses a
// sleep hook is asked for; and the seeding of a scenario through the
// driver's steps. For tests only; one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/logger/ramlog.h"

namespace telvo::unittest {

// Builds a test's scenario as a step of the driver, the only writer of the
// member's state: seed changes what the coordinator remembers, and the step
// stores it into the object and publishes it as every step does.
inline void seedCoordinator(ReplSetImpl& rs, const std::function<void(ReplCoordinator::Memory&)>& seed) {
    rs.driver().step([&](ReplCoordinator& c) {
        ReplCoordinator::Memory memory = c.memory();
        seed(memory);
        c.restore(memory);
        return CoordinatorActions();
    });
}
// The member's state and its recorded primary (none when null).
inline void seedState(ReplSetImpl& rs, MemberState state, const Member* primary = nullptr) {
    seedCoordinator(rs, [&](ReplCoordinator::Memory& m) {
        m.state = state;
        m.primary = primary ? std::optional<unsigned>(primary->id()) : std::nullopt;
    });
}
// Member id in the electable set (electable) or out of it.
inline void seedElectable(ReplSetImpl& rs, unsigned id, bool electable = true) {
    seedCoordinator(rs, [&](ReplCoordinator::Memory& m) {
        if (electable)
            m.electable.insert(id);
        else
            m.electable.erase(id);
    });
}

inline int linesContaining(RamLog* log, const std::string& text) {
    int found = 0;
    for (RamLog::LineIterator it(log); it.more();)
        found += std::string(it.next()).find(text) != std::string::npos;
    return found;
}

// For its life, the sleep hook records the seconds it is asked for instead
// of sleeping, then runs onSleep when one is set. One recorder at a time.
class RecordedSleeps {
public:
    using Sleep = void (*)(int seconds);

    explicit RecordedSleeps(RegisteredHook<Sleep>& hook) : _hook(hook), _previous(hook.set(&record)) {
        seconds().clear();
        onSleep = nullptr;
    }
    ~RecordedSleeps() {
        _hook.set(_previous);
        onSleep = nullptr;
    }
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;

    static std::vector<int>& seconds() {
        static std::vector<int> recorded;
        return recorded;
    }
    static inline void (*onSleep)() = nullptr;

private:
    static void record(int s) {
        seconds().push_back(s);
        if (onSleep)
            onSleep();
    }

    RegisteredHook<Sleep>& _hook;
    const Sleep _previous;
};

inline std::unique_ptr<ReplSet> makeReplSet(const BSONObj& configDocument, std::size_t selfIndex = 0) {
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->parse(configDocument);
    auto replSet = std::make_unique<ReplSet>();
    replSet->setName(cfg->_id);
    // The list puts the newest record first: push in reverse.
    for (std::size_t i = cfg->members.size(); i-- > 0;) {
        const MemberCfg& entry = cfg->members[i];
        Member* const member = Member::make(entry.h, static_cast<unsigned>(entry._id), entry, i == selfIndex);
        if (i == selfIndex)
            replSet->setSelfTo(member);
        else
            replSet->addMember(member);
    }
    replSet->setConfig(std::move(cfg));
    return replSet;
}

// {_id: 'rs0', version: 3, members: [<members>]}.
inline std::unique_ptr<ReplSet> makeReplSet(const std::string& members, std::size_t selfIndex = 0) {
    return makeReplSet(fromjson("{_id: 'rs0', version: 3, members: [" + members + "]}"), selfIndex);
}

}  // namespace telvo::unittest
