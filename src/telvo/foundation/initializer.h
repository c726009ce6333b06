// Initializer: owns one initializer graph and runs it once: sorted so that
// prerequisites come first, each function called once, the first failure
// ending the run. The process has one global Initializer, created on first
// use; code all over the program registers into its graph during static
// construction, and the program's entry point runs it before anything else.
// No lock: registration and the run happen on the initial thread.
#pragma once

#include "telvo/foundation/initializer_context.h"
#include "telvo/foundation/initializer_dependency_graph.h"
#include "telvo/foundation/status.h"

namespace telvo {

class Initializer {
public:
    Initializer() = default;
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;

    InitializerDependencyGraph& getInitializerDependencyGraph() {
        return _graph;
    }

    // Sorts and runs the graph. A database exception thrown by an
    // initializer becomes its status; other exceptions pass through.
    Status execute(const InitializerContext::ArgumentVector& args,
                   const InitializerContext::EnvironmentMap& env) const;

private:
    InitializerDependencyGraph _graph;
};

// The process-wide initializer, created on the first call.
Initializer& getGlobalInitializer();

Status runGlobalInitializers(const InitializerContext::ArgumentVector& args,
                             const InitializerContext::EnvironmentMap& env);

// envp is a null-terminated array of "name=value" texts, or null. An entry
// without '=' gives BadValue "malformed environment block" and runs nothing.
Status runGlobalInitializers(int argc, const char* const* argv, const char* const* envp);

// On failure writes "Failed global initialization: " and the status to
// standard error and ends the process at once with exit code 1.
void runGlobalInitializersOrDie(int argc, const char* const* argv, const char* const* envp);

}  // namespace telvo
