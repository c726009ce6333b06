/*
 * Treats the appender list as a row of slots: detaching leaves a null pointer behind, attaching
 * fills the first null it finds, and append skips nulls. Handles are plain indexes, so this is
 * what keeps the others valid. Clearing removes the slots themselves, so handles given out before
 * it no longer mean anything.
 */
#include "telvo/logger/message_log_domain.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace telvo::logger {

MessageLogDomain::AppenderHandle MessageLogDomain::attachAppender(std::unique_ptr<EventAppender> appender) {
    std::unique_lock<std::shared_mutex> exclusive(_appendersMutex);
    auto freeSlot = std::find(_appenders.begin(), _appenders.end(), nullptr);
    if (freeSlot != _appenders.end()) {
        *freeSlot = std::move(appender);
        return static_cast<AppenderHandle>(freeSlot - _appenders.begin());
    }
    _appenders.push_back(std::move(appender));
    return _appenders.size() - 1;
}

std::unique_ptr<MessageLogDomain::EventAppender> MessageLogDomain::detachAppender(AppenderHandle handle) {
    std::unique_lock<std::shared_mutex> exclusive(_appendersMutex);
    // at() raises the standard out-of-range error for a handle beyond the slots.
    return std::move(_appenders.at(handle));
}

void MessageLogDomain::clearAppenders() {
    std::vector<std::unique_ptr<EventAppender>> cleared;
    {
        std::unique_lock<std::shared_mutex> exclusive(_appendersMutex);
        // Only the swap happens under the lock. The appenders are destroyed when cleared leaves
        // scope, after the lock is released, so their destructors do not hold up logging threads.
        cleared.swap(_appenders);
    }
}

Status MessageLogDomain::append(const Event& event) {
    std::shared_lock<std::shared_mutex> shared(_appendersMutex);
    for (const std::unique_ptr<EventAppender>& appender : _appenders) {
        if (!appender) {
            continue;
        }
        Status status = appender->append(event);
        if (!status.isOK()) {
            if (abortsOnFailure()) {
                std::abort();
            }
            return status;
        }
    }
    return Status::OK();
}

}  // namespace telvo::logger
