/*
 * Answers status questions; a member is found by comparing exact "host:port" text along the member
 * list, and the result is null when none matches.
 */
#include "telvo/db/repl/rs.h"

namespace telvo {

std::atomic<bool> blindTestFlag{false};

std::string ReplSetImpl::recentMessage() const {
    return hbmsg();
}

Member* ReplSetImpl::findByHostText(const std::string& hostText) const {
    for (Member* m = head(); m; m = m->next()) {
        if (m->fullName() == hostText)
            return m;
    }
    return nullptr;
}

OpTime ReplSetImpl::closestElectableOpTime() const {
    return OpTime();
}

void ReplSetImpl::appendStatus(BSONObjBuilder&) {}

}  // namespace telvo
