#include "telvo/tools/tool_options.h"

#include <pcrecpp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log_manager.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/startup_options.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/password.h"
#include "telvo/util/version.h"

namespace telvo {

namespace moe = optionenvironment;

ToolGlobalParams toolGlobalParams;
BSONToolGlobalParams bsonToolGlobalParams;

namespace {

// The hidden verbosity switches run from "vv" to ten v's; the storage loop
// looks a little further, so a longer name could never be missed.
constexpr std::size_t kLongestHiddenVerbositySwitch = 10;
constexpr std::size_t kLongestVerbosityNameLooked = 12;
// A line of the field file is read up to this many characters.
constexpr std::streamsize kMaxFieldFileLine = 1023;

std::string stringValue(const moe::Environment& params, const std::string& key) {
    std::string value;
    params.get(key, &value);
    return value;
}

}  // namespace

Status addToolGeneralOptions(moe::OptionSection* options) {
    options->addOptionChaining("help", "help", moe::OptionType::Switch, "produce help message");
    options->addOptionChaining("verbose", "verbose,v", moe::OptionType::Switch,
                               "be more verbose (include multiple times for more verbosity e.g. "
                               "-vvvvv)");
    options->addOptionChaining("quiet", "quiet", moe::OptionType::Switch,
                               "silence all non error diagnostic messages");
    options->addOptionChaining("version", "version", moe::OptionType::Switch,
                               "print the program's version and exit");
    for (std::string name = "vv"; name.size() <= kLongestHiddenVerbositySwitch; name += 'v')
        options->addOptionChaining(name, name, moe::OptionType::Switch, "verbose").hidden();
    return Status::OK();
}

Status addToolRemoteOptions(moe::OptionSection* options) {
    options->addOptionChaining("host", "host,h", moe::OptionType::String,
                               "telvo host to connect to ( <set name>/s1,s2 for sets)");
    options->addOptionChaining("port", "port", moe::OptionType::Int,
                               "server port. Can also use --host hostname:port")
        .validRange(0, 65535);
    options->addOptionChaining("ipv6", "ipv6", moe::OptionType::Switch,
                               "enable IPv6 support (disabled by default)");
    options->addOptionChaining("username", "username,u", moe::OptionType::String, "username");
    options->addOptionChaining("password", "password,p", moe::OptionType::String, "password")
        .setImplicit(moe::Value(std::string()));
    options->addOptionChaining("authenticationDatabase", "authenticationDatabase",
                               moe::OptionType::String, "user source (defaults to dbname)")
        .setDefault(moe::Value(std::string()));
    options->addOptionChaining("authenticationMechanism", "authenticationMechanism",
                               moe::OptionType::String, "authentication mechanism")
        .setDefault(moe::Value(std::string("TELVODB-CR")));
    return Status::OK();
}

Status addToolLocalOptions(moe::OptionSection* options) {
    options->addOptionChaining(
        "dbpath", "dbpath", moe::OptionType::String,
        "directly access telvod database files in the given path, instead of connecting to a "
        "telvod  server - needs to lock the data directory, so cannot be used if a telvod is "
        "currently accessing the same path");
    options->addOptionChaining("directoryperdb", "directoryperdb", moe::OptionType::Switch,
                               "each db is in a separate directory (relevant only if dbpath "
                               "specified)");
    options->addOptionChaining("journal", "journal", moe::OptionType::Switch,
                               "enable journaling (relevant only if dbpath specified)");
    return Status::OK();
}

Status addToolNamespaceOptions(moe::OptionSection* options) {
    options->addOptionChaining("db", "db,d", moe::OptionType::String, "database to use");
    options->addOptionChaining("collection", "collection,c", moe::OptionType::String,
                               "collection to use (some commands)");
    return Status::OK();
}

Status addToolFieldOptions(moe::OptionSection* options) {
    options->addOptionChaining("fields", "fields,f", moe::OptionType::String,
                               "comma separated list of field names e.g. -f name,age");
    options->addOptionChaining("fieldFile", "fieldFile", moe::OptionType::String,
                               "file with field names - 1 per line");
    return Status::OK();
}

Status addBsonToolOptions(moe::OptionSection* options) {
    options->addOptionChaining("objcheck", "objcheck", moe::OptionType::Switch,
                               "validate object before inserting (default)");
    options->addOptionChaining("noobjcheck", "noobjcheck", moe::OptionType::Switch,
                               "don't validate object before inserting");
    options->addOptionChaining("filter", "filter", moe::OptionType::String,
                               "filter to apply before inserting");
    return Status::OK();
}

bool hasToolParam(const std::string& key) {
    return moe::parsedStartupOptions.count(key);
}

std::string getToolParam(const std::string& key, const std::string& defaultValue) {
    std::string value;
    return moe::parsedStartupOptions.get(key, &value).isOK() ? value : defaultValue;
}

int getToolParam(const std::string& key, int defaultValue) {
    std::int32_t value = 0;
    return moe::parsedStartupOptions.get(key, &value).isOK() ? value : defaultValue;
}

std::string toolProgramName(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return std::string();
    const std::string& first = arguments.front();
    const std::size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

void printToolVersion(std::ostream& out, const std::vector<std::string>& arguments) {
    out << toolProgramName(arguments) << " version " << releaseVersion << std::endl;
}

bool handleToolVersionOption(const std::vector<std::string>& arguments) {
    if (!hasToolParam("version"))
        return true;
    printToolVersion(std::cout, arguments);
    return false;
}

Status storeToolGeneralOptions(const moe::Environment& params,
                               const std::vector<std::string>& arguments) {
    storageGlobalParams.preallocDataFiles = false;
    storageGlobalParams.dur = false;

    if (params.count("authenticationDatabase"))
        toolGlobalParams.authenticationDatabase = stringValue(params, "authenticationDatabase");
    if (params.count("authenticationMechanism"))
        toolGlobalParams.authenticationMechanism = stringValue(params, "authenticationMechanism");

    int verbosity = -1;
    if (params.count("verbose"))
        verbosity = 1;
    for (std::string name = "vv"; name.size() <= kLongestVerbosityNameLooked; name += 'v') {
        if (params.count(name))
            verbosity = static_cast<int>(name.size());
    }
    if (verbosity > 0)
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(verbosity));

    toolGlobalParams.quiet = params.count("quiet");

    if (arguments.empty())
        return Status(ErrorCode::InternalError, "Cannot get binary name: argv array is empty");
    toolGlobalParams.binaryName = toolProgramName(arguments);

    toolGlobalParams.db = "test";
    toolGlobalParams.coll = "";
    toolGlobalParams.noconnection = false;

    if (params.count("db"))
        toolGlobalParams.db = stringValue(params, "db");
    if (params.count("collection"))
        toolGlobalParams.coll = stringValue(params, "collection");
    if (params.count("username"))
        toolGlobalParams.username = stringValue(params, "username");

    if (params.count("password")) {
        toolGlobalParams.password = stringValue(params, "password");
        if (toolGlobalParams.password.empty())
            toolGlobalParams.password = askPassword();
    }

    if (params.count("ipv6"))
        enableIPv6();

    toolGlobalParams.dbpath = params.count("dbpath") ? stringValue(params, "dbpath") : std::string();
    toolGlobalParams.useDirectClient = params.count("dbpath");

    if (toolGlobalParams.useDirectClient && params.count("journal"))
        storageGlobalParams.dur = true;

    if (toolGlobalParams.useDirectClient) {
        if (params.count("directoryperdb"))
            storageGlobalParams.directoryperdb = true;
        toolGlobalParams.connectionString = "DIRECT";
    } else {
        toolGlobalParams.connectionString = "127.0.0.1";
        if (params.count("host")) {
            toolGlobalParams.hostSet = true;
            toolGlobalParams.host = stringValue(params, "host");
            toolGlobalParams.connectionString = toolGlobalParams.host;
        }
        if (params.count("port")) {
            std::int32_t port = 0;
            params.get("port", &port);
            toolGlobalParams.portSet = true;
            toolGlobalParams.port = port;
            toolGlobalParams.connectionString += ":" + std::to_string(port);
        }
    }
    return Status::OK();
}

Status storeBsonToolOptions() {
    bsonToolGlobalParams.objcheck = true;
    if (hasToolParam("objcheck") && hasToolParam("noobjcheck"))
        return Status(ErrorCode::BadValue, "can't have both --objcheck and --noobjcheck");
    if (hasToolParam("objcheck"))
        bsonToolGlobalParams.objcheck = true;
    else if (hasToolParam("noobjcheck"))
        bsonToolGlobalParams.objcheck = false;
    if (hasToolParam("filter")) {
        bsonToolGlobalParams.hasFilter = true;
        bsonToolGlobalParams.filter = getToolParam("filter", std::string());
    }
    return Status::OK();
}

Status storeToolFieldOptions() {
    toolGlobalParams.hasFields = false;
    if (hasToolParam("fields")) {
        toolGlobalParams.hasFields = true;
        const std::string list = getToolParam("fields", std::string());
        static const pcrecpp::RE fieldName("([#\\w\\.\\s\\-]+),?");
        pcrecpp::StringPiece rest(list);
        std::string name;
        while (fieldName.Consume(&rest, &name))
            toolGlobalParams.fields.push_back(name);
        return Status::OK();
    }
    if (hasToolParam("fieldFile")) {
        toolGlobalParams.hasFields = true;
        const std::string path = getToolParam("fieldFile", std::string());
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            return Status(ErrorCode::InternalError, "file: " + path + " doesn't exist");
        std::ifstream file(path);
        char line[kMaxFieldFileLine + 1];
        while (file.good()) {
            line[0] = '\0';
            file.getline(line, sizeof(line));
            const char* start = line;
            while (*start && std::isspace(static_cast<unsigned char>(*start)))
                ++start;
            if (*start)
                toolGlobalParams.fields.push_back(start);
        }
    }
    return Status::OK();
}

}  // namespace telvo
