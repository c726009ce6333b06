/*
 * Holds the process-wide replica-set pointer and start-up status, and gives callers null-tolerant
 * access: each accessor loads the pointer once and returns null without an object, except the
 * last, which verifies that there is one.
 */
#include "telvo/db/repl/rs_view.h"

namespace telvo {

std::atomic<ReplSetView*> theReplSet{nullptr};
std::atomic<int> startupStatus{NOTSTARTED};
GuardedString startupStatusMsg;

// Built from separate virtual calls; fields not filled here, such as configVersion, keep their
// defaults (-1 for that one).
std::shared_ptr<const ReplSetSnapshot> ReplSetView::snapshot() {
    ReplSetSnapshot value;
    value.state = state();
    value.primaryHost = primaryHostAndPort();
    value.majority = getMajority();
    value.configMemberCount = configMemberCount();
    value.electionId = electionId();
    return std::make_shared<const ReplSetSnapshot>(std::move(value));
}

std::shared_ptr<const ReplSetSnapshot> replSetSnapshot() {
    ReplSetView* const replSet = theReplSet.load();
    return replSet ? replSet->snapshot() : nullptr;
}

OplogPosition* replSetOplogPosition() {
    ReplSetView* const replSet = theReplSet.load();
    return replSet ? &replSet->oplogPosition() : nullptr;
}

ReplSetServices* replSetServices() {
    return theReplSet.load();
}

std::shared_ptr<const ReplSetSnapshot> existingReplSetSnapshot() {
    std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    verify(snapshot);
    return snapshot;
}

}  // namespace telvo
