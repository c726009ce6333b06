#include "telvo/logger/log_manager.h"

#include "telvo/foundation/assertion_reporting.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/console.h"
#include "telvo/logger/console_appender.h"
#include "telvo/logger/log.h"
#include "telvo/logger/message_event_encoders.h"

namespace telvo::logger {

namespace {

// The failure routines' lines go to the global domain, each kind as the log
// statement of that kind. Registered from this file because every program
// that logs anything links it.
void logAssertionLine(AssertionLine kind, const std::string& line) {
    switch (kind) {
        case AssertionLine::kPlain:
            log() << line;
            return;
        case AssertionLine::kWithContext:
            logWithContext() << line;
            return;
        case AssertionLine::kWarning:
            warning() << line;
            return;
        case AssertionLine::kDebug:
            LOG(1) << line;
            return;
    }
}

const bool assertionLineWriterRegistered = (setAssertionLineWriter(&logAssertionLine), true);

}  // namespace

LogManager::LogManager() {
    _globalDomain.attachAppender(std::make_unique<ConsoleAppender<MessageEventEphemeral, Console>>(
        std::make_unique<MessageEventDetailsEncoder>()));
}

LogManager::~LogManager() {
    _namedDomains.clear();
    _globalDomain.clearAppenders();
}

MessageLogDomain* LogManager::getNamedDomain(const std::string& name) {
    std::unique_ptr<MessageLogDomain>& domain = _namedDomains[name];
    if (!domain) {
        domain = std::make_unique<MessageLogDomain>();
    }
    return domain.get();
}

LogManager* globalLogManager() {
    // Never destroyed: static destructors may log after main returns.
    static LogManager* const manager = new LogManager();
    return manager;
}

}  // namespace telvo::logger

// Creates the manager before any initializer that runs after "default", in
// case no statement during static construction has done so.
TELVO_INITIALIZER_GENERAL(GlobalLogManager, TELVO_NO_PREREQUISITES, TELVO_MAKE_STRING_VECTOR("default"))
(::telvo::InitializerContext*) {
    ::telvo::logger::globalLogManager();
    return ::telvo::Status::OK();
}
