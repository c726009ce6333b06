#include "telvo/util/options/server_options.h"

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/server_options_storage.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/logger/log.h"
#include "telvo/platform/process_exit.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/options_parser.h"

namespace telvo {
namespace {

using optionenvironment::Environment;
using optionenvironment::OptionSection;

int testIntParameterValue = 0;
ExportedServerParameter<int> testIntParameter(
    ServerParameterSet::getGlobal(), "serverOptionsTestInt", &testIntParameterValue, true, true);
int testRuntimeOnlyValue = 0;
ExportedServerParameter<int> testRuntimeOnly(
    ServerParameterSet::getGlobal(), "serverOptionsTestRuntimeOnly", &testRuntimeOnlyValue, false, true);

const OptionSection& generalOptions() {
    static const OptionSection section = [] {
        OptionSection options("General options");
        registerGeneralServerOptions(&options);
        return options;
    }();
    return section;
}

// Parses the arguments with the general server options and stores them;
// then prints what was stored on standard error and ends the process, so
// that every case starts from the record's defaults.
void storeAndReport(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/telvod");
    optionenvironment::OptionsParser parser;
    Environment env;
    Status status = parser.run(generalOptions(), args, {}, &env);
    if (status.isOK())
        status = env.validate();
    if (status.isOK())
        status = storeGeneralServerOptions(env, args);
    const ServerGlobalParams& p = serverGlobalParams;
    std::cerr << "status=" << status.toString() << "|level=" << globalLogLevel()
              << "|port=" << p.port << "|bind=" << p.bind_ip << "|maxConns=" << p.maxConns
              << "|objcheck=" << p.objcheck << "|logpath=" << p.logpath
              << "|auth=" << p.clusterAuthMode.load() << "|keyFile=" << p.keyFile
              << "|int=" << testIntParameterValue << "|" << std::endl;
    platform::quickExit(0);
}

#define EXPECT_STORED(ARGS, PATTERN) \
    EXPECT_EXIT(storeAndReport ARGS, ::testing::ExitedWithCode(0), PATTERN)

TEST(ServerOptionsTest, RegisteredOptions) {
    std::vector<optionenvironment::OptionDescription> all;
    ASSERT_TRUE(generalOptions().listAllOptions(&all).isOK());
    std::vector<std::string> names;
    for (const auto& option : all) {
        names.push_back(option._dottedName);
        if (option._dottedName == "net.port") {
            EXPECT_EQ("specify port number - 27017 by default", option._description);
        }
    }
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "vv"));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string(12, 'v')));
    EXPECT_EQ(0, std::count(names.begin(), names.end(), "v"));
    EXPECT_EQ(0, std::count(names.begin(), names.end(), std::string(13, 'v')));

    OptionSection service;
    ASSERT_TRUE(registerWindowsServiceOptions(&service).isOK());
    EXPECT_NE(std::string::npos, service.helpString().find("--serviceName"));
}

TEST(ServerOptionsTest, RecordedNames) {
    ASSERT_TRUE(recordBinaryName({"/opt/bin/telvos"}).isOK());
    EXPECT_EQ("telvos", serverGlobalParams.binaryName);
    EXPECT_TRUE(isTelvos());
    ASSERT_TRUE(recordBinaryName({"C:\\bin\\telvos"}).isOK());
    EXPECT_EQ("C:\\bin\\telvos", serverGlobalParams.binaryName);
    EXPECT_FALSE(isTelvos());
    ASSERT_TRUE(recordBinaryName({"telvosx"}).isOK());
    EXPECT_FALSE(isTelvos());
    EXPECT_EQ("Cannot get binary name: argv array is empty", recordBinaryName({}).reason());
    EXPECT_EQ("telvosx", serverGlobalParams.binaryName);

    ASSERT_TRUE(recordWorkingDirectory().isOK());
    EXPECT_EQ(std::filesystem::current_path().string(), serverGlobalParams.cwd);
}

TEST(ServerOptionsTest, ArgumentsAndParsedOptionsHidePasswords) {
    ASSERT_TRUE(recordArgumentVector({"telvod", "--servicePassword", "secret", "--port", "5",
                                      "--sslPEMKeyPassword=abc"})
                    .isOK());
    EXPECT_EQ("[ \"telvod\", \"--servicePassword\", \"<password>\", \"--port\", \"5\", "
              "\"--sslPEMKeyPassword=<password>\" ]",
              serverGlobalParams.argv.toString(true));

    Environment env;
    env.set("processManagement.windowsService.servicePassword", optionenvironment::Value("pw"));
    env.set("servicePassword", optionenvironment::Value("pw"));
    env.set("ssl.PEMKeyPassword", optionenvironment::Value("pw"));
    env.set("net.port", optionenvironment::Value(std::int32_t(5)));
    ASSERT_TRUE(recordParsedOptions(env).isOK());
    const std::string parsed = serverGlobalParams.parsed.toString();
    EXPECT_EQ(std::string::npos, parsed.find("\"pw\"")) << parsed;
    EXPECT_NE(std::string::npos, parsed.find("servicePassword: \"<password>\"")) << parsed;
    EXPECT_NE(std::string::npos, parsed.find("PEMKeyPassword: \"<password>\"")) << parsed;
}

TEST(ServerOptionsStorageTest, Verbosity) {
    EXPECT_STORED(({"-vvv"}), "status=OK\\|level=3\\|");
    EXPECT_STORED(({"--verbose=vvv"}), "status=OK\\|level=3\\|");
    EXPECT_STORED(({"--verbose", "--port", "1"}), "status=OK\\|level=1\\|port=1\\|");
    EXPECT_STORED(({"--verbose=true"}), "status=OK\\|level=1\\|");
    EXPECT_STORED(({"--verbose=vvvx"}),
                  "status=BadValue The \"verbose\" option string cannot contain any characters "
                  "other than \"v\"\\|level=0\\|");
    EXPECT_STORED(({"--verbose=vvvvvvvvvvvvvvvv"}), "status=OK\\|level=0\\|");
}

TEST(ServerOptionsStorageTest, ConnectionsAndChecks) {
    EXPECT_STORED(({"--maxConns", "4"}),
                  "status=BadValue maxConns has to be at least 5\\|.*\\|maxConns=4\\|");
    EXPECT_STORED(({"--maxConns", "5"}), "status=OK\\|.*\\|maxConns=5\\|");
    EXPECT_STORED(({"--objcheck", "--noobjcheck"}),
                  "status=BadValue can't have both --objcheck and --noobjcheck\\|");
    EXPECT_STORED(({"--noobjcheck"}), "status=OK\\|.*\\|objcheck=0\\|");
    EXPECT_STORED(({"--bind_ip", "127.0.0.1"}), "status=OK\\|.*\\|bind=127.0.0.1\\|");
    EXPECT_STORED(({"--bind_ip", "0.0.0.0"}), "status=OK\\|.*\\|bind=\\|");
    EXPECT_STORED(({"--timeStampFormat", "nope"}),
                  "status=BadValue Value of logTimestampFormat must be one of ctime, iso8601-utc "
                  "or iso8601-local; not \"nope\".\\|");
    EXPECT_STORED(({"--logpath", ""}), "status=BadValue logpath cannot be empty if supplied\\|");
    EXPECT_STORED(({"--clusterAuthMode", "sendX509", "--keyFile", "k"}),
                  "status=OK\\|.*\\|auth=3\\|keyFile=/.*/k\\|");
    EXPECT_STORED(({"--keyFile", "k"}), "status=OK\\|.*\\|auth=1\\|");
}

TEST(ServerOptionsStorageTest, SetParameterAtStartup) {
    EXPECT_STORED(({"--setParameter", "serverOptionsTestInt=12"}), "status=OK\\|.*\\|int=12\\|");
    EXPECT_STORED(({"--setParameter", "quiet=yes"}),
                  "status=BadValue Bad value for parameter \"quiet\": can't convert string to "
                  "bool\\|");
    EXPECT_STORED(({"--setParameter", "serverOptionsTestInt=0x1g"}),
                  "status=BadValue Bad value for parameter \"serverOptionsTestInt\": Bad digit\\|");
    EXPECT_STORED(({"--setParameter", "noSuchParameter=1"}),
                  "status=BadValue Illegal --setParameter parameter: \"noSuchParameter\"\\|");
    EXPECT_STORED(({"--setParameter", "serverOptionsTestRuntimeOnly=1"}),
                  "status=BadValue Cannot use --setParameter to set "
                  "\"serverOptionsTestRuntimeOnly\" at startup\\|");
}

}  // namespace
}  // namespace telvo
