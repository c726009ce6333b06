// GlobalInitializerRegisterer: a static object whose constructor adds one
// initializer to the global graph before the entry point runs, and the macros
// through which the program writes its registrations. A failed registration
// prints the status and aborts: nothing is set up to log it yet.
//
// Conventions of the program's graph: "default" runs once logging is set up
// and the command-line options are handled; a plain TELVO_INITIALIZER runs
// after "default". A phase is a pair of nodes Begin<Phase>/End<Phase>
// (TELVO_INITIALIZER_GROUP); its members name the Begin node as prerequisite
// and the End node as dependent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "telvo/foundation/initializer.h"
#include "telvo/foundation/initializer_function.h"

namespace telvo {

class GlobalInitializerRegisterer {
public:
    GlobalInitializerRegisterer(std::string_view name,
                                InitializerFunction fn,
                                const std::vector<std::string>& prerequisites,
                                const std::vector<std::string>& dependents);
};

// The C strings after the ignored leading int, up to the null pointer.
std::vector<std::string> makeStringVector(int ignored, ...);

// {"default"}, the prerequisites of a plain initializer: one vector, made on
// first use, that every registration naming them shares.
const std::vector<std::string>& defaultPrerequisites();

}  // namespace telvo

#define TELVO_MAKE_STRING_VECTOR(...) ::telvo::makeStringVector(0, __VA_ARGS__, nullptr)

#define TELVO_NO_PREREQUISITES (std::vector<std::string>())
#define TELVO_NO_DEPENDENTS (std::vector<std::string>())
#define TELVO_DEFAULT_PREREQUISITES (::telvo::defaultPrerequisites())

#define TELVO_INITIALIZER_FUNCTION_NAME_(NAME) _telvoInitializerFunction_##NAME

// Registers an initializer NAME with the given prerequisite and dependent
// vectors; the function body follows the macro and receives `context`.
#define TELVO_INITIALIZER_GENERAL(NAME, PREREQUISITES, DEPENDENTS)                             \
    ::telvo::Status TELVO_INITIALIZER_FUNCTION_NAME_(NAME)(::telvo::InitializerContext*);      \
    namespace {                                                                                \
    ::telvo::GlobalInitializerRegisterer _telvoInitializerRegisterer_##NAME(                   \
        #NAME, TELVO_INITIALIZER_FUNCTION_NAME_(NAME), PREREQUISITES, DEPENDENTS);             \
    }                                                                                          \
    ::telvo::Status TELVO_INITIALIZER_FUNCTION_NAME_(NAME)

#define TELVO_INITIALIZER_WITH_PREREQUISITES(NAME, PREREQUISITES)                              \
    TELVO_INITIALIZER_GENERAL(NAME, PREREQUISITES, TELVO_NO_DEPENDENTS)

// An initializer that runs after "default", that is after option handling.
#define TELVO_INITIALIZER(NAME) TELVO_INITIALIZER_WITH_PREREQUISITES(NAME, TELVO_DEFAULT_PREREQUISITES)

// The pair of nodes Begin<NAME> and End<NAME> that bracket a phase; the Begin
// node takes the prerequisites, the End node the dependents.
#define TELVO_INITIALIZER_GROUP(NAME, PREREQUISITES, DEPENDENTS)                               \
    TELVO_INITIALIZER_GENERAL(Begin##NAME, PREREQUISITES, TELVO_MAKE_STRING_VECTOR("End" #NAME)) \
    (::telvo::InitializerContext*) {                                                           \
        return ::telvo::Status::OK();                                                          \
    }                                                                                          \
    TELVO_INITIALIZER_GENERAL(End##NAME, TELVO_NO_PREREQUISITES, DEPENDENTS)                   \
    (::telvo::InitializerContext*) {                                                           \
        return ::telvo::Status::OK();                                                          \
    }
