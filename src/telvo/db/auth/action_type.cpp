/*
 * Translates between action identifiers and names through one array, generated from the same macro
 * list as the enum, so an identifier is directly the index of its name.
 */
#include "telvo/db/auth/action_type.h"

#include <ostream>

#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

constexpr StringData kActionNames[] = {
#define TELVO_ACTION_NAME(name) StringData(#name),
    TELVO_ACTION_TYPES(TELVO_ACTION_NAME)
#undef TELVO_ACTION_NAME
};

static_assert(sizeof(kActionNames) / sizeof(kActionNames[0]) == ActionType::kNumActionTypes);

}  // namespace

std::string ActionType::toString() const {
    if (_identifier >= kNumActionTypes)
        return std::string();
    return kActionNames[_identifier].toString();
}

Status ActionType::parseActionFromString(StringData name, ActionType* action) {
    // A linear scan with exact comparison; the position of the match becomes the identifier, so
    // "find" at index 40 yields action 40.
    for (uint32_t identifier = 0; identifier < kNumActionTypes; ++identifier) {
        if (kActionNames[identifier] == name) {
            *action = ActionType(identifier);
            return Status::OK();
        }
    }
    return Status(ErrorCode::FailedToParse, "Unrecognized action privilege string: " + name.toString());
}

std::ostream& operator<<(std::ostream& stream, const ActionType& action) {
    return stream << action.toString();
}

}  // namespace telvo
