#include "telvo/util/options/startup_options.h"

#include <iostream>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/util/options/options_parser.h"
#include "telvo/platform/process_exit.h"

namespace telvo::optionenvironment {

OptionSection startupOptionSection("Options");
Environment parsedStartupOptions;

namespace {

// The exit code of a command line or configuration file that cannot be
// parsed.
constexpr int kExitBadOptions = 2;

}  // namespace

// The chain of stage nodes; each stage sits inside the one before it or
// follows it, so that every registration has finished before the parse and
// every validation before storage.
TELVO_INITIALIZER_GROUP(StartupOptionHandling,
                        TELVO_MAKE_STRING_VECTOR("GlobalLogManager"),
                        TELVO_MAKE_STRING_VECTOR("default"))
TELVO_INITIALIZER_GROUP(StartupOptionRegistration,
                        TELVO_MAKE_STRING_VECTOR("BeginStartupOptionHandling"),
                        TELVO_MAKE_STRING_VECTOR("BeginStartupOptionParsing"))
TELVO_INITIALIZER_GROUP(GeneralStartupOptionRegistration,
                        TELVO_MAKE_STRING_VECTOR("BeginStartupOptionRegistration"),
                        TELVO_MAKE_STRING_VECTOR("EndStartupOptionRegistration"))
TELVO_INITIALIZER_GROUP(StartupOptionParsing,
                        TELVO_MAKE_STRING_VECTOR("EndStartupOptionRegistration"),
                        TELVO_MAKE_STRING_VECTOR("BeginStartupOptionValidation"))
TELVO_INITIALIZER_GROUP(StartupOptionValidation,
                        TELVO_MAKE_STRING_VECTOR("EndStartupOptionParsing"),
                        TELVO_MAKE_STRING_VECTOR("BeginStartupOptionStorage"))
TELVO_INITIALIZER_GROUP(StartupOptionStorage,
                        TELVO_MAKE_STRING_VECTOR("EndStartupOptionValidation"),
                        TELVO_MAKE_STRING_VECTOR("EndStartupOptionHandling"))

TELVO_INITIALIZER_GENERAL(StartupOptions_Parse,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionParsing"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionParsing"))
(InitializerContext* context) {
    OptionsParser parser;
    Status status = parser.run(startupOptionSection,
                               context->arguments(),
                               context->environment(),
                               &parsedStartupOptions);
    if (!status.isOK()) {
        const std::string programName =
            context->arguments().empty() ? std::string() : context->arguments()[0];
        std::cerr << status.reason() << std::endl;
        std::cerr << "try '" << programName << " --help' for more information" << std::endl;
        platform::quickExit(kExitBadOptions);
    }
    return Status::OK();
}

}  // namespace telvo::optionenvironment
