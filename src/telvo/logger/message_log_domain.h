// MessageLogDomain: a named channel of log events with its sinks. A statement
// is tested against the domain's minimum severity before it is built, then its
// event goes to each attached appender in attachment order.
//
// The domain owns its appenders: detaching hands one back, clearing or
// destroying the domain deletes the rest. Append runs on any number of
// threads at once under a shared lock of the appender list (each appender
// serialises its own output); attaching, detaching and clearing take that
// lock exclusively, so an appender is never detached while another thread
// is inside it. An appender must not attach or detach appenders of its own
// domain. The minimum severity may change while other threads read it; a
// reader sees the old or the new value.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/logger/appender.h"
#include "telvo/logger/log_severity.h"
#include "telvo/logger/message_event.h"

namespace telvo::logger {

class MessageLogDomain {
public:
    using Event = MessageEventEphemeral;
    using EventAppender = Appender<MessageEventEphemeral>;
    // The index of an appender's slot; stable until that appender is detached.
    using AppenderHandle = std::size_t;

    MessageLogDomain() = default;
    MessageLogDomain(const MessageLogDomain&) = delete;
    MessageLogDomain& operator=(const MessageLogDomain&) = delete;

    // True when severity is at least as serious as the minimum.
    bool shouldLog(LogSeverity severity) const {
        return severity.toInt() <= _minimumLoggedSeverity.load(std::memory_order_relaxed);
    }

    LogSeverity getMinimumLoggedSeverity() const {
        return LogSeverity::cast(_minimumLoggedSeverity.load(std::memory_order_relaxed));
    }
    void setMinimumLoggedSeverity(LogSeverity severity) {
        _minimumLoggedSeverity.store(severity.toInt(), std::memory_order_relaxed);
    }

    bool abortsOnFailure() const {
        return _abortOnFailure.load(std::memory_order_relaxed);
    }
    void setAbortOnFailure(bool abortOnFailure) {
        _abortOnFailure.store(abortOnFailure, std::memory_order_relaxed);
    }

    // Takes ownership; the appender goes into the lowest free slot, else at
    // the end.
    AppenderHandle attachAppender(std::unique_ptr<EventAppender> appender);

    // Gives the appender of that slot back (null for a slot already freed);
    // other handles stay valid. A handle beyond the slots throws
    // std::out_of_range.
    std::unique_ptr<EventAppender> detachAppender(AppenderHandle handle);

    void clearAppenders();

    // Hands the event to every appender in slot order. The first failure
    // stops the delivery and is returned, or aborts the process when the
    // domain is set to abort on failure. The severity is not tested here.
    Status append(const Event& event);

private:
    std::atomic<int> _minimumLoggedSeverity{LogSeverity::Log().toInt()};
    mutable std::shared_mutex _appendersMutex;
    std::vector<std::unique_ptr<EventAppender>> _appenders;
    std::atomic<bool> _abortOnFailure{false};
};

}  // namespace telvo::logger
