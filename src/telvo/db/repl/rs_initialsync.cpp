/*
 * Vetoes a host by storing the second its veto ends, under the object's lock; the source choice
 * here is always null.
 */
#include "telvo/db/repl/rs.h"

#include "telvo/foundation/time_support.h"

namespace telvo {

bool Member::canServeAsSource() const {
    return false;
}

const Member* ReplSetImpl::chooseSyncSource() {
    return nullptr;
}

void ReplSetImpl::veto(const std::string& host, unsigned secs) {
    lock lk(this);
    _veto[host] = curTimeSeconds() + secs;
}

void ReplSetImpl::initialSyncWithRetries() {}

}  // namespace telvo
