/*
 * Declares the server's start-up options and captures facts about the running process in one
 * global settings record. The register functions describe the options under keys that
 * storeGeneralServerOptions later uses to look up their values. That function also calls the
 * record functions here, which fill in the program name, working directory, arguments and parsed
 * options, the last two after censoring. The quiet and clusterAuthMode parameters act on fields
 * that the options set too. isTelvos and logParsedOptions read what was recorded, so they depend
 * on that call having run.
 */
#include "telvo/util/options/server_options.h"

#include <filesystem>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/censor_cmdline.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

using optionenvironment::AnySource;
using optionenvironment::CommandLine;
using optionenvironment::IniFile;
using optionenvironment::OptionType;
using optionenvironment::YamlFile;

// Runs during static construction, before main. The integer division drops the milliseconds, so
// 1999 becomes 1, not 2.
ServerGlobalParams::ServerGlobalParams()
    : startTime(static_cast<std::int64_t>(curTimeMillis64() / 1000)) {}

// Must stay above the parameter objects below: within one source file, objects are constructed in
// order of definition, so the record is complete before either parameter is built.
ServerGlobalParams serverGlobalParams;

namespace {

constexpr optionenvironment::SourceSet kCommandLineAndIni = CommandLine | IniFile;

// The highest count of letters v in the hidden verbosity switches "vv"...
constexpr int kMaxVerbositySwitchLength = 12;

ExportedServerParameter<bool> quietParameter(ServerParameterSet::getGlobal(),
                                             "quiet",
                                             &serverGlobalParams.quiet,
                                             true,
                                             true);

// The index of each name must equal its value in ClusterAuthModes, since setFromString turns an
// index into a mode and modeName does the reverse. "sendX509" sits at index 3, the value of
// ClusterAuthMode_sendX509. A reordering on one side alone would still compile.
const char* const kClusterAuthModeNames[] = {
    "undefined", "keyFile", "sendKeyFile", "sendX509", "x509"};

// The cluster authentication mode; only the steps of an upgrade to x509
// (sendKeyFile to sendX509 to x509) may be taken once the server runs.
class ClusterAuthModeSetting : public ServerParameter {
public:
    ClusterAuthModeSetting() : ServerParameter(ServerParameterSet::getGlobal(), "clusterAuthMode") {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, modeName(serverGlobalParams.clusterAuthMode.load()));
    }

    Status set(const BSONElement& newValueElement) override {
        // Other types are refused, so the number 4 cannot be used in place of "x509".
        if (newValueElement.type() != telvo::String)
            return invalid(newValueElement.toString(false));
        return setFromString(newValueElement.str());
    }

    // Turns the text into a mode, then checks the step from the current mode to it. Unknown text
    // and a forbidden step give different messages but the same BadValue code, and both leave the
    // stored mode as it was.
    Status setFromString(const std::string& str) override {
        // -1 lies outside the enum and marks "no match", because 0 is the real mode undefined. The
        // comparison is case-sensitive: "X509" leaves -1 and is refused as invalid.
        int newMode = -1;
        for (int mode = 0; mode < static_cast<int>(std::size(kClusterAuthModeNames)); ++mode) {
            if (str == kClusterAuthModeNames[mode])
                newMode = mode;
        }
        if (newMode < 0)
            return invalid(str);

        const int currentMode = serverGlobalParams.clusterAuthMode.load();
        // Two pairs pass: 2 to 3 and 3 to 4. Asking for x509 while in sendKeyFile fails, because
        // the current mode is 2 and not 3. Setting the present mode again fails too, as does a
        // step back. "undefined" and "keyFile" are known names and get this far, but no permitted
        // step leads to them.
        const bool upgradeStep =
            (newMode == ServerGlobalParams::ClusterAuthMode_sendX509 &&
             currentMode == ServerGlobalParams::ClusterAuthMode_sendKeyFile) ||
            (newMode == ServerGlobalParams::ClusterAuthMode_x509 &&
             currentMode == ServerGlobalParams::ClusterAuthMode_sendX509);
        if (!upgradeStep)
            return Status(ErrorCode::BadValue,
                          "Illegal state transition for clusterAuthMode, change from " +
                              modeName(currentMode) + " to " + str);
        serverGlobalParams.clusterAuthMode.store(newMode);
        return Status::OK();
    }

private:
    static std::string modeName(int mode) {
        // Keeps a number outside the table from indexing past its end; 5 gives "undefined", the
        // same text as 0.
        if (mode < 0 || mode >= static_cast<int>(std::size(kClusterAuthModeNames)))
            return "undefined";
        return kClusterAuthModeNames[mode];
    }

    static Status invalid(const std::string& text) {
        return Status(ErrorCode::BadValue,
                      "Invalid value for clusterAuthMode via setParameter command: " + text);
    }
} clusterAuthModeSetting;

}  // namespace

// The first argument of each call is the key for lookups in the parsed environment, the second the
// command-line spelling, which is empty for YAML-only options. A key renamed here must be renamed
// in the storing code too, where params.count would otherwise find nothing and skip the option
// without an error.
Status registerGeneralServerOptions(optionenvironment::OptionSection* options) {
    options->addOptionChaining("help", "help,h", OptionType::Switch, "show this usage information")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("version", "version", OptionType::Switch, "show version information")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("config", "config,f", OptionType::String,
                               "configuration file specifying additional options")
        .setSources(kCommandLineAndIni);
    // Takes text but may be given bare: -v then yields "v", which storeVerbosity reads as level 1.
    // The text "vvv" gives level 3.
    options->addOptionChaining("verbose", "verbose,v", OptionType::String,
                               "be more verbose (include multiple times for more verbosity e.g. "
                               "-vvvvv)")
        .setImplicit(optionenvironment::Value("v"))
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("systemLog.verbosity", "", OptionType::Int, "set verbose level")
        .setSources(YamlFile);
    options->addOptionChaining("systemLog.quiet", "quiet", OptionType::Switch, "quieter output");
    options->addOptionChaining("net.port", "port", OptionType::Int,
                               "specify port number - " +
                                   std::to_string(ServerGlobalParams::kDefaultPort) +
                                   " by default");
    options->addOptionChaining("net.bindIp", "bind_ip", OptionType::String,
                               "comma separated list of ip addresses to listen on - all local ips "
                               "by default");
    options->addOptionChaining("net.maxIncomingConnections", "maxConns", OptionType::Int,
                               "max number of simultaneous connections - " +
                                   std::to_string(ServerGlobalParams::kDefaultMaxConns) +
                                   " by default");
    // This and systemLog.path end in the same field, serverGlobalParams.logpath.
    // storeLogDestination applies logpath second, so it wins if both are accepted.
    options->addOptionChaining("logpath", "logpath", OptionType::String,
                               "log file to send write to instead of stdout - has to be a file, "
                               "not directory")
        .setSources(kCommandLineAndIni)
        .incompatibleWith("systemLog.syslog");
    options->addOptionChaining("systemLog.path", "", OptionType::String,
                               "log file to send writes to if logging to a file - has to be a "
                               "file, not directory")
        .setSources(YamlFile)
        .hidden();
    options->addOptionChaining("systemLog.destination", "", OptionType::String,
                               "Destination of system log output.  (syslog/file)")
        .setSources(YamlFile)
        .hidden()
        .requiresOption("systemLog.path")
        .format("(:?syslog)|(:?file)", "(syslog/file)");
    options->addOptionChaining("systemLog.logAppend", "logappend", OptionType::Switch,
                               "append to logpath instead of over-writing");
    options->addOptionChaining("systemLog.timeStampFormat", "timeStampFormat", OptionType::String,
                               "Desired format for timestamps in log messages. One of ctime, "
                               "iso8601-utc or iso8601-local");
    options->addOptionChaining("processManagement.pidFilePath", "pidfilepath", OptionType::String,
                               "full path to pidfile (if not set, no pidfile is created)");
    // May be a relative path, which storeGeneralServerOptions makes absolute. Without
    // security.clusterAuthMode it also selects the keyFile mode.
    options->addOptionChaining("security.keyFile", "keyFile", OptionType::String,
                               "private key for cluster authentication")
        .incompatibleWith("noauth");
    options->addOptionChaining("setParameter", "setParameter", OptionType::StringMap,
                               "Set a configurable parameter")
        .composing();
    options->addOptionChaining("httpinterface", "httpinterface", OptionType::Switch,
                               "enable http interface")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("net.http.enabled", "", OptionType::Bool, "enable http interface")
        .setSources(YamlFile);
    options->addOptionChaining("net.http.port", "", OptionType::Switch,
                               "port to listen on for http interface")
        .setSources(YamlFile);
    options->addOptionChaining("security.clusterAuthMode", "clusterAuthMode", OptionType::String,
                               "Authentication mode used for cluster authentication. Alternatives "
                               "are (keyFile|sendKeyFile|sendX509|x509)")
        .format("(:?keyFile)|(:?sendKeyFile)|(:?sendX509)|(:?x509)",
                "(keyFile/sendKeyFile/sendX509/x509)");

    // "-vvv" is the long option "vvv"; one letter v is the alias of verbose.
    for (int letters = 2; letters <= kMaxVerbositySwitchLength; ++letters) {
        // For letters = 3 the name is "vvv", used both as lookup key and as switch. storeVerbosity
        // builds its keys by the same rule, so its upper bound must not fall below the one of this
        // loop.
        const std::string name(letters, 'v');
        options->addOptionChaining(name, name, OptionType::Switch, "verbose")
            .setSources(kCommandLineAndIni)
            .hidden();
    }

    options->addOptionChaining("nohttpinterface", "nohttpinterface", OptionType::Switch,
                               "disable http interface")
        .setSources(kCommandLineAndIni)
        .hidden();
    // No conflict with noobjcheck is declared here; storeObjcheck refuses the pair. Either switch
    // overrides net.wireObjectCheck.
    options->addOptionChaining("objcheck", "objcheck", OptionType::Switch,
                               "inspect client data for validity on receipt (DEFAULT)")
        .setSources(kCommandLineAndIni)
        .hidden();
    options->addOptionChaining("noobjcheck", "noobjcheck", OptionType::Switch,
                               "do NOT inspect client data for validity on receipt")
        .setSources(kCommandLineAndIni)
        .hidden();
    options->addOptionChaining("net.wireObjectCheck", "", OptionType::Bool,
                               "inspect client data for validity on receipt (DEFAULT)")
        .setSources(YamlFile)
        .hidden();
    options->addOptionChaining("systemLog.traceAllExceptions", "traceExceptions",
                               OptionType::Switch, "log stack traces for every exception")
        .hidden();
    options->addOptionChaining("enableExperimentalIndexStatsCmd",
                               "enableExperimentalIndexStatsCmd", OptionType::Switch,
                               "EXPERIMENTAL (UNSUPPORTED). Enable command computing aggregate "
                               "statistics on indexes.")
        .setSources(kCommandLineAndIni)
        .hidden();
    options->addOptionChaining("enableExperimentalStorageDetailsCmd",
                               "enableExperimentalStorageDetailsCmd", OptionType::Switch,
                               "EXPERIMENTAL (UNSUPPORTED). Enable command computing aggregate "
                               "statistics on storage.")
        .setSources(kCommandLineAndIni)
        .hidden();
    return Status::OK();
}

Status registerWindowsServiceOptions(optionenvironment::OptionSection* options) {
    options->addOptionChaining("install", "install", OptionType::Switch, "install Windows service")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("remove", "remove", OptionType::Switch, "remove Windows service")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("reinstall", "reinstall", OptionType::Switch,
                               "reinstall Windows service (equivalent to --remove followed by "
                               "--install)")
        .setSources(kCommandLineAndIni);
    options->addOptionChaining("processManagement.windowsService.serviceName", "serviceName",
                               OptionType::String, "Windows service name");
    options->addOptionChaining("processManagement.windowsService.displayName",
                               "serviceDisplayName", OptionType::String,
                               "Windows service display name");
    options->addOptionChaining("processManagement.windowsService.description",
                               "serviceDescription", OptionType::String,
                               "Windows service description");
    options->addOptionChaining("processManagement.windowsService.serviceUser", "serviceUser",
                               OptionType::String, "account for service execution");
    // The password can arrive on the command line, so the argument list has to be censored before
    // it is kept.
    options->addOptionChaining("processManagement.windowsService.servicePassword",
                               "servicePassword", OptionType::String,
                               "password used to authenticate serviceUser");
    options->addOptionChaining("service", "service", OptionType::Switch, "start telvodb service")
        .setSources(kCommandLineAndIni)
        .hidden();
    return Status::OK();
}

Status recordBinaryName(const std::vector<std::string>& argv) {
    if (argv.empty())
        return Status(ErrorCode::InternalError, "Cannot get binary name: argv array is empty");
    const std::string& first = argv[0];
    // In "/usr/bin/telvos" the last slash is at index 8, so the name starts at 9 and is "telvos".
    // Text without a slash is kept whole; text ending in one gives an empty name.
    const std::size_t slash = first.rfind('/');
    serverGlobalParams.binaryName = slash == std::string::npos ? first : first.substr(slash + 1);
    return Status::OK();
}

Status recordWorkingDirectory() {
    // With an error_code, current_path reports failure there instead of throwing its own
    // exception. verify then raises the assertion before cwd is written, so the Status returned
    // here is OK whenever the function returns.
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    verify(!error);
    serverGlobalParams.cwd = cwd.string();
    return Status::OK();
}

Status recordArgumentVector(const std::vector<std::string>& argv) {
    // Works on a copy, since argv belongs to the caller. Censoring must come before the array is
    // built, because the array is what stays in the global record.
    std::vector<std::string> censored = argv;
    censorArgv(&censored);
    BSONArrayBuilder array;
    for (const std::string& arg : censored)
        array.append(arg);
    serverGlobalParams.argv = array.arr();
    return Status::OK();
}

Status recordParsedOptions(const optionenvironment::Environment& params) {
    // Censored before it is stored, because logParsedOptions writes the stored object to the log
    // as it stands.
    BSONObj parsed = params.toBSON();
    censorBSONObj(&parsed);
    serverGlobalParams.parsed = parsed;
    return Status::OK();
}

void logParsedOptions() {
    log() << "options: " << serverGlobalParams.parsed.toString() << std::endl;
}

// False until recordBinaryName has run, as the name is empty before that. Directories do not
// matter, but a program file renamed to "telvos-test" no longer matches.
bool isTelvos() {
    return serverGlobalParams.binaryName == "telvos";
}

}  // namespace telvo
