/*
 * Keeps a set of actions as bits in two 64-bit words and converts it to and from lists of names.
 * Every single-action operation finds its word and mask through bitOf, which also rejects bad
 * identifiers. The code keeps one invariant: the anyAction bit is set only while all other bits
 * are set too, so adding it fills both words and removing any action clears it. Printing relies on
 * this to shorten a full set to one name.
 */
#include "telvo/db/auth/action_set.h"

#include <stdexcept>

#include "telvo/foundation/text.h"

namespace telvo {

namespace {

// Word index and mask of the action's bit.
struct BitPosition {
    int word;
    uint64_t mask;
};

BitPosition bitOf(const ActionType& action) {
    const uint32_t identifier = action.getIdentifier();
    // Must come before the word index is used: identifier 128 would give word 2, past the end of
    // the array.
    if (identifier >= ActionType::kNumActionTypes)
        throw std::out_of_range("action type identifier out of range: " + std::to_string(identifier));
    // For example, viewUser is 101, giving word 1 and bit 37. The one must be 64 bits wide because
    // the shift reaches 63.
    return {static_cast<int>(identifier / 64), uint64_t{1} << (identifier % 64)};
}

}  // namespace

void ActionSet::addAction(const ActionType& action) {
    if (action == ActionType::anyAction) {
        addAllActions();
        return;
    }
    const BitPosition bit = bitOf(action);
    _words[bit.word] |= bit.mask;
}

void ActionSet::addAllActionsFromSet(const ActionSet& actions) {
    if (actions.contains(ActionType::anyAction)) {
        addAllActions();
        return;
    }
    _words[0] |= actions._words[0];
    _words[1] |= actions._words[1];
}

void ActionSet::addAllActions() {
    constexpr int kBitsInSecondWord = ActionType::kNumActionTypes - kBitsPerWord;
    _words[0] = ~uint64_t{0};
    // 102 - 64 leaves 38 bits, so only bits 0 to 37 are set. Filling the whole word would make
    // equals tell a full set apart from one built otherwise.
    _words[1] = (uint64_t{1} << kBitsInSecondWord) - 1;
}

void ActionSet::removeAction(const ActionType& action) {
    const BitPosition bit = bitOf(action);
    _words[bit.word] &= ~bit.mask;
    // A full set that loses one action no longer covers everything, so the wildcard bit goes as
    // well.
    const BitPosition any = bitOf(ActionType::anyAction);
    _words[any.word] &= ~any.mask;
}

void ActionSet::removeAllActions() {
    _words[0] = 0;
    _words[1] = 0;
}

bool ActionSet::contains(const ActionType& action) const {
    const BitPosition bit = bitOf(action);
    return (_words[bit.word] & bit.mask) != 0;
}

bool ActionSet::isSupersetOf(const ActionSet& other) const {
    return (_words[0] & other._words[0]) == other._words[0] &&
        (_words[1] & other._words[1]) == other._words[1];
}

std::string ActionSet::toString() const {
    std::vector<std::string> names;
    getActionsAsStrings(&names);
    return joinStrings(names, ",");
}

void ActionSet::getActionsAsStrings(std::vector<std::string>* result) const {
    result->clear();
    if (contains(ActionType::anyAction)) {
        result->push_back(ActionType::anyAction.toString());
        return;
    }
    for (uint32_t identifier = 0; identifier < ActionType::kNumActionTypes; ++identifier) {
        const ActionType action(identifier);
        if (contains(action))
            result->push_back(action.toString());
    }
}

Status ActionSet::parseActionSetFromString(const std::string& actionsString, ActionSet* result) {
    std::vector<std::string> names;
    splitString(actionsString, &names, ',');
    return parseActionSetFromStringVector(names, result);
}

Status ActionSet::parseActionSetFromStringVector(const std::vector<std::string>& actionsVector,
                                                 ActionSet* result) {
    ActionSet parsed;
    for (const std::string& name : actionsVector) {
        ActionType action(0);
        const Status status = ActionType::parseActionFromString(name, &action);
        if (!status.isOK()) {
            // Whatever the caller's set held before must not survive a failed parse.
            result->removeAllActions();
            return status;
        }
        if (action == ActionType::anyAction) {
            parsed.addAllActions();
            // Names after the wildcard are not checked, while an unknown name before it still
            // fails the whole list.
            break;
        }
        parsed.addAction(action);
    }
    *result = parsed;
    return Status::OK();
}

}  // namespace telvo
