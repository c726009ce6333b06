#include "telvo/foundation/initializer.h"

#include <iostream>
#include <string>
#include <string_view>

#include "telvo/platform/process_exit.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kFailedGlobalInitializationExitCode = 1;

}  // namespace

Status Initializer::execute(const InitializerContext::ArgumentVector& args,
                            const InitializerContext::EnvironmentMap& env) const {
    std::vector<InitializerDependencyGraph::SortedNode> sortedNodes;
    Status status = _graph.topSort(&sortedNodes);
    if (!status.isOK())
        return status;

    InitializerContext context(args, env);

    for (const InitializerDependencyGraph::SortedNode& node : sortedNodes) {
        const InitializerFunction& fn = *node.fn;
        if (!fn) {
            return Status(ErrorCode::InternalError,
                          "topSort returned a node that has no associated function: \"" +
                              std::string(node.name) + '"');
        }
        try {
            status = fn(&context);
        } catch (const DBException& ex) {
            status = ex.toStatus();
        }
        if (status != Status::OK())
            return status;
    }
    return Status::OK();
}

Initializer& getGlobalInitializer() {
    static Initializer theGlobalInitializer;
    return theGlobalInitializer;
}

namespace {

// Makes sure the global initializer exists before any registration of this
// module's static construction needs it.
[[maybe_unused]] const Initializer& globalInitializerAtStartup = getGlobalInitializer();

}  // namespace

Status runGlobalInitializers(const InitializerContext::ArgumentVector& args,
                             const InitializerContext::EnvironmentMap& env) {
    return getGlobalInitializer().execute(args, env);
}

Status runGlobalInitializers(int argc, const char* const* argv, const char* const* envp) {
    InitializerContext::ArgumentVector args(argv, argv + argc);
    InitializerContext::EnvironmentMap env;

    if (envp) {
        for (; *envp; ++envp) {
            const std::string_view entry(*envp);
            const std::size_t equals = entry.find('=');
            if (equals == std::string_view::npos)
                return Status(ErrorCode::BadValue, "malformed environment block");
            env.insert_or_assign(std::string(entry.substr(0, equals)),
                                 std::string(entry.substr(equals + 1)));
        }
    }
    return runGlobalInitializers(args, env);
}

void runGlobalInitializersOrDie(int argc, const char* const* argv, const char* const* envp) {
    Status status = runGlobalInitializers(argc, argv, envp);
    if (!status.isOK()) {
        std::cerr << "Failed global initialization: " << status << std::endl;
        platform::quickExit(kFailedGlobalInitializationExitCode);
    }
}

}  // namespace telvo
