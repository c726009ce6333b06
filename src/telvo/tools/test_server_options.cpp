#include "telvo/tools/test_server_options.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_options_storage.h"

namespace telvo {
namespace {

constexpr std::int64_t kBytesPerMegabyte = 1024 * 1024;

Status badFlag(const std::string& flag, const std::string& reason) {
    return Status(ErrorCode::BadValue, flag + ": " + reason);
}

// A whole decimal number within [low, high], or BadValue naming the flag.
template <typename Number>
Status parseBoundedNumber(const std::string& flag, const std::string& text, Number low, Number high, Number* out) {
    Number value = 0;
    if (!parseNumberFromStringWithBase(text, 10, &value).isOK() || value < low || value > high)
        return badFlag(flag, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                           ", not \"" + text + "\"");
    *out = value;
    return Status::OK();
}

Status requireText(const std::string& flag, const std::string& text, std::string* out) {
    if (text.empty())
        return badFlag(flag, "needs a value");
    *out = text;
    return Status::OK();
}

using Switch = bool TestServerOptions::*;
using ValueReader = std::function<Status(const std::string& flag, const std::string& value, TestServerOptions*)>;

const std::map<std::string, std::pair<Switch, bool>>& switches() {
    static const std::map<std::string, std::pair<Switch, bool>> table = {
        {"--auth", {&TestServerOptions::auth, true}},
        {"--nojournal", {&TestServerOptions::journal, false}},
        {"--noscripting", {&TestServerOptions::scripting, false}},
        {"--master", {&TestServerOptions::master, true}},
        {"--slave", {&TestServerOptions::slave, true}},
        {"--autoresync", {&TestServerOptions::autoresync, true}},
        {"--fastsync", {&TestServerOptions::fastsync, true}},
        {"--shardsvr", {&TestServerOptions::shardsvr, true}},
        {"--configsvr", {&TestServerOptions::configsvr, true}},
    };
    return table;
}

const std::map<std::string, ValueReader>& valueFlags() {
    static const std::map<std::string, ValueReader> table = {
        {"--port",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return parseBoundedNumber(flag, value, 0, 65535, &out->port);
         }},
        {"--dbpath",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return requireText(flag, value, &out->dbpath);
         }},
        {"--keyFile",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return requireText(flag, value, &out->keyFile);
         }},
        {"--replSet",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return requireText(flag, value, &out->replSet);
         }},
        {"--oplogSize",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             std::int64_t megabytes = 0;
             const Status parsed = parseBoundedNumber<std::int64_t>(
                 flag, value, 1, std::numeric_limits<std::int64_t>::max() / kBytesPerMegabyte, &megabytes);
             out->oplogSizeBytes = megabytes * kBytesPerMegabyte;
             return parsed;
         }},
        {"--source",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return requireText(flag, value, &out->source);
         }},
        {"--only",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return requireText(flag, value, &out->only);
         }},
        {"--slavedelay",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return parseBoundedNumber<std::int32_t>(flag, value, 0, std::numeric_limits<std::int32_t>::max(),
                                                     &out->slavedelaySecs);
         }},
        {"--setParameter",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             const std::string::size_type equals = value.find('=');
             if (equals == std::string::npos || equals == 0)
                 return badFlag(flag, "expected NAME=VALUE, not \"" + value + "\"");
             out->setParameters.emplace_back(value.substr(0, equals), value.substr(equals + 1));
             return Status::OK();
         }},
    };
    return table;
}

}  // namespace

BSONObj TestServerOptions::parsed() const {
    BSONObjBuilder b;
    b.append("port", port);
    b.append("dbpath", dbpath);
    for (const auto& [flag, member] : switches()) {
        if (this->*member.first == member.second)
            b.append(flag.substr(2), true);
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"keyFile", &keyFile}, {"replSet", &replSet}, {"source", &source}, {"only", &only}};
    for (const auto& [name, text] : texts) {
        if (!text->empty())
            b.append(name, *text);
    }
    if (oplogSizeBytes != 0)
        b.append("oplogSize", static_cast<long long>(oplogSizeBytes / kBytesPerMegabyte));
    if (slavedelaySecs != 0)
        b.append("slavedelay", slavedelaySecs);
    if (!setParameters.empty()) {
        BSONObjBuilder parameters(b.subobjStart("setParameter"));
        for (const auto& [name, value] : setParameters)
            parameters.append(name, value);
        parameters.done();
    }
    return b.obj();
}

StatusWith<TestServerOptions> parseTestServerOptions(const std::vector<std::string>& argv) {
    TestServerOptions options;
    options.argv = argv;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        if (const auto found = switches().find(flag); found != switches().end()) {
            options.*found->second.first = found->second.second;
            continue;
        }
        const auto found = valueFlags().find(flag);
        if (found == valueFlags().end())
            return StatusWith<TestServerOptions>(badFlag(flag, "unknown flag"));
        if (i + 1 == argv.size())
            return StatusWith<TestServerOptions>(badFlag(flag, "needs a value"));
        const Status read = found->second(flag, argv[++i], &options);
        if (!read.isOK())
            return StatusWith<TestServerOptions>(read);
    }
    if (options.port < 0)
        return StatusWith<TestServerOptions>(badFlag("--port", "is required"));
    if (options.dbpath.empty())
        return StatusWith<TestServerOptions>(badFlag("--dbpath", "is required"));
    return StatusWith<TestServerOptions>(std::move(options));
}

Status applyTestServerOptions(const TestServerOptions& options) {
    Status status = recordBinaryName(options.argv);
    if (!status.isOK())
        return status;
    status = recordArgumentVector(options.argv);
    if (!status.isOK())
        return status;
    serverGlobalParams.parsed = options.parsed();
    serverGlobalParams.configsvr = options.configsvr;

    storageGlobalParams.dbpath = options.dbpath;
    storageGlobalParams.dur = options.journal;

    replSettings.replSet = options.replSet;
    replSettings.oplogSize = options.oplogSizeBytes;
    replSettings.master = options.master;
    replSettings.slave = options.slave ? ReplSettings::SimpleSlave : ReplSettings::NotSlave;
    replSettings.source = options.source;
    replSettings.only = options.only;
    replSettings.slavedelay = options.slavedelaySecs;
    replSettings.autoresync = options.autoresync;
    replSettings.fastsync = options.fastsync;

    for (const auto& [name, value] : options.setParameters) {
        status = storeStartupServerParameter(name, value);
        if (!status.isOK())
            return badFlag("--setParameter", status.reason());
    }

    if (!options.keyFile.empty()) {
        serverGlobalParams.keyFile = std::filesystem::absolute(options.keyFile).string();
        if (serverGlobalParams.clusterAuthMode.load() == ServerGlobalParams::ClusterAuthMode_undefined)
            serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_keyFile);
        if (!setUpSecurityKey(serverGlobalParams.keyFile))
            return badFlag("--keyFile", "cannot use the key file " + serverGlobalParams.keyFile);
    }
    return Status::OK();
}

}  // namespace telvo
