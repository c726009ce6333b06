// Helpers for tests of the replica-set object: a ReplSet built from a
// configuration document, its first member (or the one at selfIndex) the own
// record and the others in document order on the member list; and the count
// of lines of an in-memory log that contain a text; and a recorder of the
// sleeps a sleep hook asks for. For tests only; one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/db/repl/rs.h"
#include "telvo/db/repl/rs_config.h"
#include "telvo/logger/ramlog.h"

namespace telvo::unittest {

inline int linesContaining(RamLog* log, const std::string& text) {
    int found = 0;
    for (RamLog::LineIterator it(log); it.more();)
        found += std::string(it.next()).find(text) != std::string::npos;
    return found;
}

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

// For the object's life, the sleeps asked of the hook that hook() returns
// are recorded (in seconds, in order) instead of slept.
template <RegisteredHook<void (*)(int)>& (*hook)()>
class RecordedSleeps {
public:
    RecordedSleeps() : _previous(hook().set(&record)) {
        slept().clear();
    }
    ~RecordedSleeps() {
        hook().set(_previous);
    }
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;
    static std::vector<int>& slept() {
        static std::vector<int> seconds;
        return seconds;
    }

private:
    static void record(int seconds) {
        slept().push_back(seconds);
    }
    void (*const _previous)(int);
};

}  // namespace telvo::unittest
