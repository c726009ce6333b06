#include "telvo/tools/tool_logging.h"

#include <iostream>
#include <memory>
#include <new>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/console.h"
#include "telvo/logger/console_appender.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/message_event_encoders.h"
#include "telvo/tools/tool_options.h"
#include "telvo/util/raw_out.h"

namespace telvo {

namespace {

using logger::MessageEventEphemeral;
using logger::MessageLogDomain;

constexpr const char* kErrorDomainName = "toolErrorOutput";
constexpr const char* kInfoDomainName = "toolNonErrorOutput";
constexpr const char* kDecoratedDomainName = "toolNonErrorDecoratedOutput";

MessageLogDomain* toolErrorDomain = nullptr;
MessageLogDomain* toolInfoDomain = nullptr;
MessageLogDomain* toolDecoratedDomain = nullptr;

// Before the redirection has run the domain is looked up (and made empty) by
// name, so an early line is dropped instead of touching a null domain.
LogstreamBuilder builderFor(MessageLogDomain* domain, const char* name) {
    if (!domain)
        domain = logger::globalLogManager()->getNamedDomain(name);
    return LogstreamBuilder(domain, std::string(), logger::LogSeverity::Log());
}

template <typename ConsoleType, typename EncoderType>
std::unique_ptr<MessageLogDomain::EventAppender> makeConsoleAppender() {
    return std::make_unique<logger::ConsoleAppender<MessageEventEphemeral, ConsoleType>>(
        std::make_unique<EncoderType>());
}

// Passes on only the events at least as serious as Error: with quiet, the
// library's diagnostics are reduced to its errors.
class ErrorsOnlyAppender : public MessageLogDomain::EventAppender {
public:
    explicit ErrorsOnlyAppender(std::unique_ptr<MessageLogDomain::EventAppender> target)
        : _target(std::move(target)) {}

    Status append(const MessageEventEphemeral& event) override {
        if (event.getSeverity().toInt() > logger::LogSeverity::Error().toInt())
            return Status::OK();
        return _target->append(event);
    }

private:
    const std::unique_ptr<MessageLogDomain::EventAppender> _target;
};

// Standard output, or standard error when the tool may not use it.
template <typename EncoderType>
std::unique_ptr<MessageLogDomain::EventAppender> makeNonErrorAppender() {
    if (toolGlobalParams.canUseStdout)
        return makeConsoleAppender<logger::Console, EncoderType>();
    return makeConsoleAppender<ErrorConsole, EncoderType>();
}

}  // namespace

std::mutex* const errorConsoleMutex = new (std::nothrow) std::mutex();

ErrorConsole::ErrorConsole() {
    if (errorConsoleMutex)
        errorConsoleMutex->lock();
}

ErrorConsole::~ErrorConsole() {
    if (errorConsoleMutex)
        errorConsoleMutex->unlock();
}

std::ostream& ErrorConsole::out() {
    return std::cerr;
}

LogstreamBuilder toolErrorLog() {
    return builderFor(toolErrorDomain, kErrorDomainName);
}

LogstreamBuilder toolInfoLog() {
    return builderFor(toolInfoDomain, kInfoDomainName);
}

LogstreamBuilder toolDecoratedLog() {
    return builderFor(toolDecoratedDomain, kDecoratedDomainName);
}

TELVO_INITIALIZER_GENERAL(ToolLogRedirection,
                          TELVO_MAKE_STRING_VECTOR("GlobalLogManager", "EndStartupOptionHandling"),
                          TELVO_MAKE_STRING_VECTOR("default"))
(InitializerContext*) {
    logger::LogManager* manager = logger::globalLogManager();
    toolErrorDomain = manager->getNamedDomain(kErrorDomainName);
    toolInfoDomain = manager->getNamedDomain(kInfoDomainName);
    toolDecoratedDomain = manager->getNamedDomain(kDecoratedDomainName);

    toolErrorDomain->attachAppender(
        makeConsoleAppender<ErrorConsole, logger::MessageEventUnadornedEncoder>());

    // The library's own diagnostics (the shutdown lines among them) and its
    // raw last words go to standard error in every tool, not only when
    // standard output is off limits: standard output carries the tool's
    // results alone. With quiet only the library's errors remain, so that a
    // run with nothing wrong writes nothing at all.
    MessageLogDomain* global = logger::globalLogDomain();
    global->clearAppenders();
    auto libraryAppender = makeConsoleAppender<ErrorConsole, logger::MessageEventDetailsEncoder>();
    if (toolGlobalParams.quiet)
        libraryAppender = std::make_unique<ErrorsOnlyAppender>(std::move(libraryAppender));
    global->attachAppender(std::move(libraryAppender));
    setRawOutToStderr();

    if (!toolGlobalParams.quiet) {
        toolInfoDomain->attachAppender(makeNonErrorAppender<logger::MessageEventUnadornedEncoder>());
        toolDecoratedDomain->attachAppender(
            makeNonErrorAppender<logger::MessageEventDetailsEncoder>());
    }
    return Status::OK();
}

}  // namespace telvo
