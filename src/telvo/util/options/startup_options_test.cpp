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
    for (const char* key : {"test.port", "test.implicit", "test.switch", "test.list"}) {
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
    startupOptionSection.addOptionChaining("test.port", "testPort", OptionType::Int, "port")
        .setDefault(Value(std::int32_t(27017)))
        .validRange(0, 65535);
    startupOptionSection.addOptionChaining("test.implicit", "testImplicit,w", OptionType::String, "")
        .setImplicit(Value("w"));
    startupOptionSection.addOptionChaining("test.switch", "testSwitch", OptionType::Switch, "").hidden();
    startupOptionSection.addOptionChaining("test.list", "testList", OptionType::StringVector, "").composing();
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
    EXPECT_EXIT(runStages({"prog", "--testPort", "5", "--testSwitch", "--testList", "a", "--testList", "b"}),
                ::testing::ExitedWithCode(0),
                "status=OK trace=register,validate,store,after, test.port=5 test.switch=1 test.list=a,b\n");
    EXPECT_EXIT(runStages({"prog", "-w"}), ::testing::ExitedWithCode(0),
                "status=OK .* test.port=27017 test.implicit=w\n");
}

TEST(StartupOptionsTest, ParseFailuresEndTheProcessWithCode2) {
    EXPECT_EXIT(runStages({"/some/where/prog", "--nosuch"}), ::testing::ExitedWithCode(2),
                "^Error parsing command line: [^\n]*nosuch[^\n]*\n"
                "try '/some/where/prog --help' for more information\n$");
    EXPECT_EXIT(runStages({"prog", "--testPort", "1", "--testPort", "2"}), ::testing::ExitedWithCode(2),
                "^Error parsing command line:  Multiple occurrences of option \"--testPort\"\n"
                "try 'prog --help' for more information\n$");
}

TEST(StartupOptionsTest, ValidationFailureStopsBeforeStorage) {
    EXPECT_EXIT(runStages({"prog", "--testPort", "70000"}), ::testing::ExitedWithCode(1),
                "status=BadValue Error: Attempting to set test.port to value: 70000 which is out "
                "of range: \\(0,65535\\) trace=register,(validate,)? test.port=70000\n");
}

}  // namespace
}  // namespace telvo::optionenvironment
