#include "telvo/logger/logstream_builder.h"

#include <atomic>
#include <cstdlib>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/message_event_encoders.h"
#include "telvo/foundation/thread_owned_slot.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

std::atomic<bool> streamCacheEnabled{false};

// Each thread keeps at most one emptied stream for its next statement.
struct CachedStreamTag {};
using CachedStreamSlot = ThreadOwnedSlot<std::ostringstream, CachedStreamTag>;

// Empties a stream and gives it the formatting of a new one, so that a flag
// such as std::hex streamed into one statement does not leak into the next
// statement that reuses the stream.
void resetStream(std::ostringstream& stream) {
    stream.str(std::string());
    stream.clear();
    stream.flags(std::ios_base::dec | std::ios_base::skipws);
    stream.width(0);
    stream.precision(6);
    stream.fill(' ');
}

// Keeps the stream for this thread's next statement when the cache is free,
// else frees it. A nested statement finishing second finds the cache taken.
void recycleStream(std::unique_ptr<std::ostringstream> stream) {
    if (!streamCacheEnabled.load(std::memory_order_relaxed) || CachedStreamSlot::get()) {
        return;
    }
    CachedStreamSlot::reset(std::move(stream));
}

}  // namespace

LogstreamBuilder::LogstreamBuilder(logger::MessageLogDomain* domain,
                                   const std::string& contextName,
                                   LogSeverity severity)
    : _domain(domain), _contextName(contextName), _severity(severity) {}

LogstreamBuilder::LogstreamBuilder(logger::MessageLogDomain* domain,
                                   const std::string& contextName,
                                   const LabeledLevel& level)
    : _domain(domain),
      _contextName(contextName),
      _severity(severityCast(level)),
      _baseMessage(level.getLabel()) {}

LogstreamBuilder::LogstreamBuilder(const LogstreamBuilder& other)
    : _domain(other._domain),
      _contextName(other._contextName),
      _severity(other._severity),
      _baseMessage(other._baseMessage) {
    if (other._os || other._tee) {
        std::abort();
    }
}

LogstreamBuilder::~LogstreamBuilder() {
    if (!_os) {
        return;
    }
    // A statement must never fail its caller, least of all from a destructor:
    // whatever goes wrong while delivering the line is dropped with it.
    try {
        deliver();
    } catch (...) {
    }
    resetStream(*_os);
    recycleStream(std::move(_os));
}

void LogstreamBuilder::deliver() {
    // Without a base message the line is the stream's text as it stands,
    // unless a tee is to be served from the same stream afterwards.
    std::string joined;
    StringData message(_os->view().data(), _os->view().size());
    if (!_baseMessage.empty() || _tee) {
        joined = _baseMessage;
        if (!joined.empty()) {
            joined.push_back(' ');
        }
        joined.append(_os->view());
        message = joined;
    }

    logger::MessageEventEphemeral event(curTimeMillis64(), _severity, _contextName, message);
    // The appender's failure is its own business; see above.
    (void)_domain->append(event);

    if (_tee) {
        resetStream(*_os);
        logger::MessageEventDetailsEncoder().encode(event, *_os);
        _tee->write(_os->str());
    }
}

void LogstreamBuilder::makeStream() {
    if (_os) {
        return;
    }
    if (streamCacheEnabled.load(std::memory_order_relaxed) && CachedStreamSlot::get()) {
        _os = CachedStreamSlot::release();
        return;
    }
    _os = std::make_unique<std::ostringstream>();
}

void LogstreamBuilder::enableStreamCache() {
    streamCacheEnabled.store(true, std::memory_order_relaxed);
}

}  // namespace telvo

TELVO_INITIALIZER(LogstreamBuilder)(::telvo::InitializerContext*) {
    ::telvo::LogstreamBuilder::enableStreamCache();
    return ::telvo::Status::OK();
}
