#include "telvo/foundation/global_initializer_registerer.h"

#include <cstdarg>
#include "telvo/platform/process_exit.h"
#include <iostream>
#include <utility>

namespace telvo {

GlobalInitializerRegisterer::GlobalInitializerRegisterer(
    std::string_view name,
    InitializerFunction fn,
    const std::vector<std::string>& prerequisites,
    const std::vector<std::string>& dependents) {
    Status status = getGlobalInitializer().getInitializerDependencyGraph().addInitializer(
        name, std::move(fn), prerequisites, dependents);
    if (!status.isOK()) {
        std::cerr << "Attempt to add global initializer failed, status: " << status << std::endl;
        platform::abortProcess();
    }
}

std::vector<std::string> makeStringVector(int ignored, ...) {
    std::vector<std::string> result;
    va_list strings;
    va_start(strings, ignored);
    for (const char* s = va_arg(strings, const char*); s; s = va_arg(strings, const char*))
        result.push_back(s);
    va_end(strings);
    return result;
}

const std::vector<std::string>& defaultPrerequisites() {
    static const std::vector<std::string> prerequisites = makeStringVector(0, "default", nullptr);
    return prerequisites;
}

// Runs once logging is set up and the command-line options are handled; the
// plain initializers of the program follow it.
TELVO_INITIALIZER_GENERAL(default, TELVO_NO_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    return Status::OK();
}

}  // namespace telvo
