// ActionSet: a set of action types, one bit per action in two 64-bit words,
// combined word by word without allocation. A set holding "anyAction" is
// the set of every action: adding anyAction fills it, a union with such a
// set fills it, and removing any action from it drops anyAction.
//
// A plain value used by one thread at a time. Every operation taking an
// action requires an identifier below 102 (std::out_of_range otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/db/auth/action_type.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class ActionSet {
public:
    ActionSet() = default;

    void addAction(const ActionType& action);
    void addAllActionsFromSet(const ActionSet& actionSet);
    void addAllActions();

    // Clears the action and anyAction.
    void removeAction(const ActionType& action);
    // Clears the other set's actions and, when it is not empty, anyAction.
    // Inline: every privilege check calls it once per pattern looked up.
    void removeAllActionsFromSet(const ActionSet& actionSet) {
        _words[0] &= ~actionSet._words[0];
        _words[1] &= ~actionSet._words[1];
        if (!actionSet.empty())
            _words[kAnyActionWord] &= ~kAnyActionMask;
    }
    void removeAllActions();

    bool empty() const {
        return _words[0] == 0 && _words[1] == 0;
    }
    bool contains(const ActionType& action) const;
    bool isSupersetOf(const ActionSet& other) const;
    bool equals(const ActionSet& other) const {
        return _words[0] == other._words[0] && _words[1] == other._words[1];
    }
    bool operator==(const ActionSet& other) const {
        return equals(other);
    }

    // "anyAction" for a full set, else the names in identifier order joined
    // by ",".
    std::string toString() const;
    // Replaces *result by "anyAction" alone or the names in identifier order.
    void getActionsAsStrings(std::vector<std::string>* result) const;

    // Splits text at every ',' (no trimming) and parses the names.
    static Status parseActionSetFromString(const std::string& actionsString, ActionSet* result);
    // OK with the set; at the first unknown name *result is emptied and
    // FailedToParse returned. "anyAction" fills the set and ends the list.
    static Status parseActionSetFromStringVector(const std::vector<std::string>& actionsVector,
                                                 ActionSet* result);

private:
    static constexpr int kBitsPerWord = 64;
    static constexpr int kAnyActionWord = ActionType::anyAction.getIdentifier() / kBitsPerWord;
    static constexpr uint64_t kAnyActionMask = uint64_t{1} << (ActionType::anyAction.getIdentifier() % kBitsPerWord);
    uint64_t _words[2] = {0, 0};
};

}  // namespace telvo
