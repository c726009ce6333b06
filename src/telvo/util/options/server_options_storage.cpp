/*
 * Checks the parsed start-up options and copies them into serverGlobalParams, the logger and the
 * registered server parameters. storeGeneralServerOptions drives the work: it records facts about
 * the process, then runs the helpers in a fixed order and returns the first failing status.
 * Nothing is rolled back, so fields written before the failing step keep their new values. The
 * order matters because later steps read or replace what earlier ones stored.
 */
#include "telvo/util/options/server_options_storage.h"

#include <filesystem>
#include <iostream>

#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/logger/log.h"
#include "telvo/logger/message_event_encoders.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/environment.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

using optionenvironment::Environment;
using optionenvironment::StringMap;

namespace {

// Verbosity texts of up to this many letters v set a debug level.
constexpr int kMaxVerbosityLetters = 14;
// Fewer connections than this cannot serve a server.
constexpr int kMinMaxConns = 5;

Status badServerOption(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

void setVerbosity(int level) {
    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(level));
}

Status storeVerbosity(const Environment& params) {
    std::string verbosity;
    if (params.count("verbose")) {
        verbosity = params["verbose"].as<std::string>();
        // "true" is let through as another way to say "v", and the loop below maps it to level 1.
        // An empty text also passes, since it contains no wrong character.
        if (verbosity != "true" && verbosity.find_first_not_of('v') != std::string::npos)
            return badServerOption("The \"verbose\" option string cannot contain any characters other "
                            "than \"v\"");
    }

    if (params.count("systemLog.verbosity")) {
        const int level = params["systemLog.verbosity"].as<int>();
        if (level < 0)
            return badServerOption("systemLog.verbosity in JSON Config cannot be negative");
        setVerbosity(level);
    }

    // The longest match wins: "-vvv" outranks "-v" and the configured level.
    for (int letters = 0; letters <= kMaxVerbosityLetters; ++letters) {
        // Lengths are tried in rising order and each match sets the level again, so the last one
        // stays. With systemLog.verbosity 5, -v and -vvv, the level goes 5, 1, 3. The zero-letter
        // round serves an empty verbose text, which gives level 0; the check for an empty name
        // keeps that round from looking up a switch.
        const std::string s(letters, 'v');
        if (!s.empty() && params.count(s))
            setVerbosity(letters);
        if (params.count("verbose") && (verbosity == s || (s == "v" && verbosity == "true")))
            setVerbosity(letters);
    }
    return Status::OK();
}

Status storeClusterAuthMode(const Environment& params) {
    int mode = ServerGlobalParams::ClusterAuthMode_undefined;
    if (params.count("security.clusterAuthMode")) {
        const std::string text = params["security.clusterAuthMode"].as<std::string>();
        if (text == "keyFile")
            mode = ServerGlobalParams::ClusterAuthMode_keyFile;
        else if (text == "sendKeyFile")
            mode = ServerGlobalParams::ClusterAuthMode_sendKeyFile;
        else if (text == "sendX509")
            mode = ServerGlobalParams::ClusterAuthMode_sendX509;
        else if (text == "x509")
            mode = ServerGlobalParams::ClusterAuthMode_x509;
        else
            return badServerOption("unsupported value for clusterAuthMode " + text);
    }
    // Stored even when the option is absent, which resets the mode to undefined. This must happen
    // before the setParameter entries are applied, because the clusterAuthMode parameter judges a
    // step by the mode stored here.
    serverGlobalParams.clusterAuthMode.store(mode);
    return Status::OK();
}

Status storeObjcheck(const Environment& params) {
    // The YAML value goes first so that a switch can override it: net.wireObjectCheck false
    // together with --objcheck ends as true.
    if (params.count("net.wireObjectCheck"))
        serverGlobalParams.objcheck = params["net.wireObjectCheck"].as<bool>();
    if (params.count("objcheck"))
        serverGlobalParams.objcheck = true;
    if (params.count("noobjcheck")) {
        if (params.count("objcheck"))
            return badServerOption("can't have both --objcheck and --noobjcheck");
        serverGlobalParams.objcheck = false;
    }
    return Status::OK();
}

Status storeTimeStampFormat(const Environment& params) {
    if (!params.count("systemLog.timeStampFormat"))
        return Status::OK();
    const std::string format = params["systemLog.timeStampFormat"].as<std::string>();
    if (format == "ctime")
        logger::setDateFormatter(dateToCtimeString);
    else if (format == "iso8601-utc")
        logger::setDateFormatter(dateToUtcISOString);
    else if (format == "iso8601-local")
        logger::setDateFormatter(dateToLocalISOString);
    else
        return badServerOption("Value of logTimestampFormat must be one of ctime, iso8601-utc "
                        "or iso8601-local; not \"" +
                        format + "\".");
    return Status::OK();
}

Status storeLogDestination(const Environment& params) {
    if (params.count("systemLog.destination")) {
        const std::string destination = params["systemLog.destination"].as<std::string>();
        if (destination == "file") {
            if (!params.count("systemLog.path"))
                return badServerOption("systemLog.path is required if systemLog.destination is to a "
                                "file");
            serverGlobalParams.logpath = params["systemLog.path"].as<std::string>();
        } else if (destination == "syslog") {
            if (params.count("systemLog.path"))
                return badServerOption("Can only use systemLog.path if systemLog.destination is to a "
                                "file");
        } else {
            return badServerOption("Bad value for systemLog.destination: " + destination +
                            ".  Supported targets are: (syslog|file)");
        }
    } else if (params.count("systemLog.path")) {
        return badServerOption("Can only use systemLog.path if systemLog.destination is to a file");
    }

    if (params.count("logpath")) {
        serverGlobalParams.logpath = params["logpath"].as<std::string>();
        // An empty logpath field stands for console logging, so an empty value given on purpose is
        // refused rather than taken as that.
        if (serverGlobalParams.logpath.empty())
            return badServerOption("logpath cannot be empty if supplied");
    }
    serverGlobalParams.syslog = params.count("systemLog.syslog");
    serverGlobalParams.logAppend = params.count("systemLog.logAppend");
    // Tested after both sources of the path have been merged, so it covers systemLog.path as well
    // as logpath.
    if (!serverGlobalParams.logpath.empty() && serverGlobalParams.syslog)
        return badServerOption("Cant use both a logpath and syslog ");
    return Status::OK();
}

Status storeSetParameters(const Environment& params) {
    if (!params.count("setParameter"))
        return Status::OK();
    for (const auto& [name, text] : params["setParameter"].as<StringMap>()) {
        // Stops at the first failure; parameters set earlier in the loop stay set.
        Status status = storeStartupServerParameter(name, text);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

}  // namespace

// Looks the name up in the global set, asks whether a change at start-up is allowed, and leaves
// parsing of the text to the parameter itself. A parameter's own error keeps its reason but comes
// back as BadValue with the name added.
Status storeStartupServerParameter(const std::string& name, const std::string& text) {
    const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
    auto found = parameters.find(name);
    if (found == parameters.end())
        return badServerOption("Illegal --setParameter parameter: \"" + name + "\"");
    ServerParameter* parameter = found->second;
    if (!parameter->allowedToChangeAtStartup())
        return badServerOption("Cannot use --setParameter to set \"" + name + "\" at startup");
    Status status = parameter->setFromString(text);
    if (!status.isOK())
        return badServerOption("Bad value for parameter \"" + name + "\": " + status.reason());
    return Status::OK();
}

Status storeGeneralServerOptions(const Environment& params, const std::vector<std::string>& args) {
    // Comes first, so an empty argument list fails before any field has been written.
    Status status = recordBinaryName(args);
    if (!status.isOK())
        return status;
    status = recordWorkingDirectory();
    if (!status.isOK())
        return status;
    status = recordArgumentVector(args);
    if (!status.isOK())
        return status;
    status = recordParsedOptions(params);
    if (!status.isOK())
        return status;

    if (params.count("net.http.port"))
        return badServerOption("The net.http.port option is not currently supported");

    status = storeVerbosity(params);
    if (!status.isOK())
        return status;

    if (params.count("enableExperimentalIndexStatsCmd"))
        serverGlobalParams.experimentalIndexStats = true;
    if (params.count("enableExperimentalStorageDetailsCmd"))
        serverGlobalParams.experimentalStorageDetails = true;
    if (params.count("net.port"))
        serverGlobalParams.port = params["net.port"].as<int>();
    if (params.count("net.bindIp"))
        serverGlobalParams.bind_ip = params["net.bindIp"].as<std::string>();

    status = storeClusterAuthMode(params);
    if (!status.isOK())
        return status;

    if (params.count("systemLog.quiet"))
        serverGlobalParams.quiet = true;
    if (params.count("systemLog.traceAllExceptions"))
        traceExceptions = true;

    if (params.count("net.maxIncomingConnections")) {
        serverGlobalParams.maxConns = params["net.maxIncomingConnections"].as<int>();
        // 5 is accepted and 4 refused. The field already holds the refused number by then, so a
        // caller must not go on after an error.
        if (serverGlobalParams.maxConns < kMinMaxConns)
            return badServerOption("maxConns has to be at least 5");
    }

    status = storeObjcheck(params);
    if (!status.isOK())
        return status;

    if (params.count("net.bindIp") && serverGlobalParams.bind_ip == "0.0.0.0") {
        std::cout << "warning: bind_ip of 0.0.0.0 is unnecessary; "
                  << "listens on all ips by default" << std::endl;
        serverGlobalParams.bind_ip = "";
    }

    status = storeTimeStampFormat(params);
    if (!status.isOK())
        return status;
    status = storeLogDestination(params);
    if (!status.isOK())
        return status;

    if (params.count("security.keyFile")) {
        const std::filesystem::path keyFile = params["security.keyFile"].as<std::string>();
        // Resolved against the current directory now, so a later change of directory does not
        // affect it: "keys/a.key" started in "/srv/db" becomes "/srv/db/keys/a.key".
        serverGlobalParams.keyFile =
            std::filesystem::absolute(keyFile).string();
    }
    if (params.count("processManagement.pidFilePath"))
        serverGlobalParams.pidFilePath = params["processManagement.pidFilePath"].as<std::string>();

    // Runs after the options above, so a parameter bound to the same field has the last word:
    // --quiet with setParameter quiet=false leaves quiet off.
    status = storeSetParameters(params);
    if (!status.isOK())
        return status;

    // A key file without an explicit mode implies keyFile. An explicit mode, such as sendX509 with
    // a key file, was stored earlier and is not touched here.
    if (!params.count("security.clusterAuthMode") && params.count("security.keyFile"))
        serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_keyFile);
    return Status::OK();
}

}  // namespace telvo
