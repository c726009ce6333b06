// Helpers for tests of the replica-set object: a ReplSet built from a
// configuration document, its first member (or the one at selfIndex) the own
// record and the others in document order on the member list; the count of
// lines of an in-memory log that contain a text; and a recorder of the
// pauses a sleep hook is asked for. For tests only; one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/repl/rs.h"
#include "telvo/db/repl/rs_config.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/logger/ramlog.h"

namespace telvo::unittest {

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
