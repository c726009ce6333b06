/*
 * Holds the registered replica-set pointer and answers the free accessors from it: each loads the
 * slot once, then passes the question to that object or gives null. The default snapshot builds
 * its value by calling the view's own virtual getters one after another.
 */
#include "telvo/db/repl/replset/rs_view.h"

namespace telvo {

std::atomic<ReplSetView*> theReplSet{nullptr};
std::atomic<int> startupStatus{NOTSTARTED};
GuardedString startupStatusMsg;

std::shared_ptr<const ReplSetSnapshot> ReplSetView::snapshot() {
    ReplSetSnapshot value;
    value.state = state();
    value.primaryHost = primaryHostAndPort();
    value.majority = getMajority();
    value.configMemberCount = configMemberCount();
    value.electionId = electionId();
    return std::make_shared<const ReplSetSnapshot>(std::move(value));
}

namespace {

std::atomic<ReplSetView*> registeredView{nullptr};

}  // namespace

void registerReplSetView(ReplSetView* replSet) {
    registeredView.store(replSet);
}

ReplSetView* registeredReplSetView() {
    return registeredView.load();
}

std::shared_ptr<const ReplSetSnapshot> replSetSnapshot() {
    ReplSetView* const replSet = registeredReplSetView();
    return replSet ? replSet->snapshot() : nullptr;
}

OplogPosition* replSetOplogPosition() {
    ReplSetView* const replSet = registeredReplSetView();
    return replSet ? &replSet->oplogPosition() : nullptr;
}

ReplSetServices* replSetServices() {
    // The implicit conversion to a base class keeps null as null and adjusts any other address, so
    // this accessor needs no test of its own.
    return registeredReplSetView();
}

std::shared_ptr<const ReplSetSnapshot> existingReplSetSnapshot() {
    std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    verify(snapshot);
    return snapshot;
}

}  // namespace telvo
