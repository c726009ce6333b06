// InitializerContext: what the initializers of one run of the initializer
// graph see of the process: the command-line arguments (program name first)
// and the environment. Built for the run over the run's own arguments and
// environment, and passed by pointer to each initializer, which must not
// keep the pointer. Used on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace telvo {

class InitializerContext {
public:
    using ArgumentVector = std::vector<std::string>;
    using EnvironmentMap = std::map<std::string, std::string>;

    // The context refers to the run's arguments and environment, which
    // outlive it: temporaries are refused.
    InitializerContext(const ArgumentVector& arguments, const EnvironmentMap& environment)
        : _arguments(arguments), _environment(environment) {}
    InitializerContext(ArgumentVector&&, const EnvironmentMap&) = delete;
    InitializerContext(const ArgumentVector&, EnvironmentMap&&) = delete;
    InitializerContext(ArgumentVector&&, EnvironmentMap&&) = delete;

    const ArgumentVector& arguments() const {
        return _arguments;
    }

    const EnvironmentMap& environment() const {
        return _environment;
    }

private:
    const ArgumentVector& _arguments;
    const EnvironmentMap& _environment;
};

}  // namespace telvo
