// LogCapture: collects the messages of a log domain (the global one unless
// another is given) while it exists, so that a test can check what was logged. For tests only; the
// capture itself is safe from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/logger/log_manager.h"
#include "telvo/logger/message_event.h"
#include "telvo/logger/message_log_domain.h"

namespace telvo::unittest {

class LogCapture {
public:
    LogCapture() : LogCapture(logger::globalLogDomain()) {}
    explicit LogCapture(logger::MessageLogDomain* domain) : _domain(domain) {
        _handle = _domain->attachAppender(std::make_unique<Sink>(_shared));
    }
    ~LogCapture() {
        _domain->detachAppender(_handle);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lk(_shared->mutex);
        return _shared->lines;
    }
    // How many messages contain the text.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Sink : public logger::MessageLogDomain::EventAppender {
    public:
        explicit Sink(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}
        Status append(const logger::MessageEventEphemeral& event) override {
            std::lock_guard<std::mutex> lk(_shared->mutex);
            _shared->lines.push_back(event.getMessage().toString());
            return Status::OK();
        }

    private:
        std::shared_ptr<Shared> _shared;
    };

    logger::MessageLogDomain* const _domain;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    logger::MessageLogDomain::AppenderHandle _handle;
};

}  // namespace telvo::unittest
