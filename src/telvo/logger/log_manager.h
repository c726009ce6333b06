// LogManager: the process's log domains: the global domain of all ordinary
// log statements and the named domains that subsystems ask for by name (the
// tool's "toolErrorOutput" and its siblings, "javascriptOutput").
//
// One manager exists per process (globalLogManager), created on first use
// and never destroyed, so statements made during static construction or at
// exit still find it. Until something changes it, the global domain writes
// detailed lines to standard output. Named domains are created and looked up
// by start-up code before other threads exist, so the map takes no lock; a
// named domain lives as long as the manager.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "telvo/logger/message_log_domain.h"

namespace telvo::logger {

class LogManager {
public:
    LogManager();
    ~LogManager();

    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    MessageLogDomain* getGlobalDomain() {
        return &_globalDomain;
    }

    // The domain of that name, created empty (no appenders, minimum Log) on
    // the first request.
    MessageLogDomain* getNamedDomain(const std::string& name);

private:
    std::unordered_map<std::string, std::unique_ptr<MessageLogDomain>> _namedDomains;
    MessageLogDomain _globalDomain;
};

LogManager* globalLogManager();

inline MessageLogDomain* globalLogDomain() {
    return globalLogManager()->getGlobalDomain();
}

}  // namespace telvo::logger
