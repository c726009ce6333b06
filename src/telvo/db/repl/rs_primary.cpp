/*
 * Stores the switch that blocks syncing; the role changes here leave all state as it is, and the
 * yes-or-no requests give fixed answers.
 */
#include "telvo/db/repl/rs.h"

namespace telvo {

bool ReplSetImpl::iAmPotentiallyHot() {
    return false;
}

void ReplSetImpl::assumePrimary() {}

void ReplSetImpl::relinquish() {}

void ReplSetImpl::forgetPrimary() {}

bool ReplSetImpl::stepDown(int) {
    return false;
}

bool ReplSetImpl::freeze(int) {
    return true;
}

bool ReplSetImpl::setMaintenanceMode(bool) {
    return false;
}

void ReplSetImpl::blockSync(bool block) {
    _blockSync.store(block);
}

}  // namespace telvo
