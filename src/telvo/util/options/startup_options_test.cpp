#include "telvo/util/options/startup_options.h"

#include <iostream>

#include <gtest/gtest.h>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/platform/process_exit.h"

namespace telvo::optionenvironment {
namespace {

// The order in which this file's initializers ran.
std::string stageTrace;

// Runs the whole initializer graph in this (child) process, then reports the
// outcome and the parsed values on standard error and ends the process.
void runStages(const std::vector<std::string>& args) {
    Status status = runGlobalInitializers(args, {});
    std::cerr << "status=" << status.toString() << " trace=" << stageTrace;
    for (const char* key : {"net.port", "verbose", "vvv", "list"}) {
        if (parsedStartupOptions.count(key))
            std::cerr << " " << key << "=" << parsedStartupOptions[key].toString();
    }
    std::cerr << std::endl;
    platform::quickExit(status.isOK() ? 0 : 1);
}

}  // namespace

TELVO_INITIALIZER_GENERAL(StartupOptionsTest_Register,
                          TELVO_MAKE_STRING_VECTOR("BeginGeneralStartupOptionRegistration"),
                          TELVO_MAKE_STRING_VECTOR("EndGeneralStartupOptionRegistration"))
(InitializerContext*) {
    stageTrace += "register,";
    startupOptionSection.addOptionChaining("net.port", "port", OptionType::Int, "port")
        .setDefault(Value(std::int32_t(27017)))
        .validRange(0, 65535);
    startupOptionSection.addOptionChaining("verbose", "verbose,v", OptionType::String, "")
        .setImplicit(Value("v"));
    startupOptionSection.addOptionChaining("vvv", "vvv", OptionType::Switch, "").hidden();
    startupOptionSection.addOptionChaining("list", "list", OptionType::StringVector, "").composing();
    return Status::OK();
}

TELVO_INITIALIZER_GENERAL(StartupOptionsTest_Validate,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionValidation"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionValidation"))
(InitializerContext*) {
    stageTrace += "validate,";
    return parsedStartupOptions.validate();
}

TELVO_INITIALIZER_GENERAL(StartupOptionsTest_Store,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionStorage"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionStorage"))
(InitializerContext*) {
    stageTrace += "store,";
    return Status::OK();
}

TELVO_INITIALIZER(StartupOptionsTest_AfterOptions)(InitializerContext*) {
    stageTrace += "after,";
    return Status::OK();
}

namespace {

TEST(StartupOptionsTest, StagesRunInOrder) {
    EXPECT_EXIT(runStages({"prog", "--port", "5", "-vvv", "--list", "a", "--list", "b"}),
                ::testing::ExitedWithCode(0),
                "status=OK trace=register,validate,store,after, net.port=5 vvv=1 list=a,b\n");
    EXPECT_EXIT(runStages({"prog", "-v"}), ::testing::ExitedWithCode(0),
                "status=OK .* net.port=27017 verbose=v\n");
}

TEST(StartupOptionsTest, ParseFailuresEndTheProcessWithCode2) {
    EXPECT_EXIT(runStages({"/some/where/prog", "--nosuch"}), ::testing::ExitedWithCode(2),
                "^Error parsing command line: [^\n]*nosuch[^\n]*\n"
                "try '/some/where/prog --help' for more information\n$");
    EXPECT_EXIT(runStages({"prog", "--port", "1", "--port", "2"}), ::testing::ExitedWithCode(2),
                "^Error parsing command line:  Multiple occurrences of option \"--port\"\n"
                "try 'prog --help' for more information\n$");
}

TEST(StartupOptionsTest, ValidationFailureStopsBeforeStorage) {
    EXPECT_EXIT(runStages({"prog", "--port", "70000"}), ::testing::ExitedWithCode(1),
                "status=BadValue Error: Attempting to set net.port to value: 70000 which is out "
                "of range: \\(0,65535\\) trace=register,validate, net.port=70000\n");
}

}  // namespace
}  // namespace telvo::optionenvironment
