/*
 * Turns the command words of telvo_test_server into a TestServerOptions and then writes those
 * options into the process-wide settings. Lookup tables drive both directions:
 * parseTestServerOptions finds a word in them to learn which member to set, and parsed() walks the
 * switch and text tables again to report what was given. Parsing writes no process-wide setting,
 * so a refused command line leaves them as they were. applyTestServerOptions must run before
 * setUpTestServerKeyFile, because the key file path passes between them through
 * serverGlobalParams.keyFile.
 */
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

// Puts the flag first in the text, so the message alone tells which word was wrong, as in "--port:
// is required".
Status badFlag(const std::string& flag, const std::string& reason) {
    return Status(ErrorCode::BadValue, flag + ": " + reason);
}

// A whole decimal number within [low, high], or BadValue naming the flag.
template <typename Number>
Status parseBoundedNumber(const std::string& flag, const std::string& text, Number low, Number high, Number* out) {
    // The number is read into a local first, so *out keeps its old value when the text is refused.
    // Both bounds are inclusive: with 0 to 65535, "65535" passes and "65536" does not.
    Number value = 0;
    if (!parseNumberFromStringWithBase(text, 10, &value).isOK() || value < low || value > high)
        return badFlag(flag, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                           ", not \"" + text + "\"");
    *out = value;
    return Status::OK();
}

using Switch = bool TestServerOptions::*;
using Text = std::string TestServerOptions::*;
using ValueReader = std::function<Status(const std::string& flag, const std::string& value, TestServerOptions*)>;

// Maps a switch to a member and the value that giving the flag stores there. parsed() compares
// against the same value, so it must differ from the member's default: journal starts true and
// --nojournal stores false. An entry equal to the default would be reported even when the flag is
// absent.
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

// Flags whose value is any text but the empty one.
const std::map<std::string, Text>& textFlags() {
    static const std::map<std::string, Text> table = {
        {"--dbpath", &TestServerOptions::dbpath},   {"--keyFile", &TestServerOptions::keyFile},
        {"--replSet", &TestServerOptions::replSet}, {"--source", &TestServerOptions::source},
        {"--only", &TestServerOptions::only},
    };
    return table;
}

// Flags whose value is checked or converted by a reader, which writes the member and returns the
// refusal itself. A flag name must stay in one of the three tables, since the parser tries
// switches first, then text flags, and would not reach a second entry here.
const std::map<std::string, ValueReader>& valueFlags() {
    static const std::map<std::string, ValueReader> table = {
        {"--port",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return parseBoundedNumber(flag, value, 0, 65535, &out->port);
         }},
        {"--oplogSize",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             std::int64_t megabytes = 0;
             // The upper bound is the largest megabyte count whose byte count still fits in 64
             // bits: 8796093022207, which gives 9223372036853727232 bytes. One megabyte more would
             // overflow the multiplication below.
             const Status parsed = parseBoundedNumber<std::int64_t>(
                 flag, value, 1, std::numeric_limits<std::int64_t>::max() / kBytesPerMegabyte, &megabytes);
             // After a refusal megabytes is still 0, so this stores 0, and the parser drops the
             // options on the returned status.
             out->oplogSizeBytes = megabytes * kBytesPerMegabyte;
             return parsed;
         }},
        {"--slavedelay",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             return parseBoundedNumber<std::int32_t>(flag, value, 0, std::numeric_limits<std::int32_t>::max(),
                                                     &out->slavedelaySecs);
         }},
        {"--setParameter",
         [](const std::string& flag, const std::string& value, TestServerOptions* out) {
             // The first equals sign splits the pair, so "quiet=a=b" becomes the name quiet and
             // the value "a=b". "=1" is refused for its empty name, while "quiet=" is accepted
             // with an empty value.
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

// The tables are sorted maps, so the fields come out in a fixed order: port, the text flags by
// name, the switches by name, then the rest. An empty text or a switch member that does not hold
// its flag's value is left out.
BSONObj TestServerOptions::parsed() const {
    BSONObjBuilder b;
    b.append("port", port);
    for (const auto& [flag, member] : textFlags()) {
        if (!(this->*member).empty())
            b.append(flag.substr(2), this->*member);
    }
    for (const auto& [flag, member] : switches()) {
        if (this->*member.first == member.second)
            b.append(flag.substr(2), true);
    }
    // Zero can stand for a missing flag because the parser accepts no size below 1. The division
    // is exact, since the bytes came from whole megabytes: 5242880 gives back 5.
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
    // Index 0 is the program's name. Repeating a flag is not refused: a later text or number
    // replaces the earlier one, while --setParameter pairs accumulate.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        if (const auto found = switches().find(flag); found != switches().end()) {
            options.*found->second.first = found->second.second;
            continue;
        }
        const auto text = textFlags().find(flag);
        const auto value = valueFlags().find(flag);
        if (text == textFlags().end() && value == valueFlags().end())
            return StatusWith<TestServerOptions>(badFlag(flag, "unknown flag"));
        // Text flags refuse an empty word here, which lets an empty member mean that the flag was
        // not given. An empty word after --setParameter passes this check and is refused by its
        // reader instead.
        if (i + 1 == argv.size() || (text != textFlags().end() && argv[i + 1].empty()))
            return StatusWith<TestServerOptions>(badFlag(flag, "needs a value"));
        // The following word is taken as the value even when it begins with a dash, so --port -1
        // reaches the range check. Advancing i keeps the loop from reading the value as a flag.
        const std::string& given = argv[++i];
        if (text != textFlags().end()) {
            options.*text->second = given;
            continue;
        }
        const Status read = value->second(flag, given, &options);
        if (!read.isOK())
            return StatusWith<TestServerOptions>(read);
    }
    // The default of -1 survives only when --port was not given, because its reader accepts
    // nothing below 0. Port 0 passes.
    if (options.port < 0)
        return StatusWith<TestServerOptions>(badFlag("--port", "is required"));
    if (options.dbpath.empty())
        return StatusWith<TestServerOptions>(badFlag("--dbpath", "is required"));
    return StatusWith<TestServerOptions>(std::move(options));
}

// Stops at the first failure without undoing earlier writes, so after a refused server parameter
// the settings above it are already in place. The port, auth and scripting members reach the
// globals here only through the parsed object.
Status applyTestServerOptions(const TestServerOptions& options) {
    Status status = recordBinaryName(options.argv);
    if (!status.isOK())
        return status;
    status = recordArgumentVector(options.argv);
    if (!status.isOK())
        return status;
    serverGlobalParams.parsed = options.parsed();
    serverGlobalParams.configsvr = options.configsvr;
    if (!options.keyFile.empty()) {
        // A relative path is resolved against the working directory of this moment, so a later
        // change of directory does not move it. The parsed object still shows the path as given.
        serverGlobalParams.keyFile = std::filesystem::absolute(options.keyFile).string();
        serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_keyFile);
    }

    storageGlobalParams.dbpath = options.dbpath;
    // Repair works beside the data, as a server's does when no repair path
    // is set.
    storageGlobalParams.repairPath = options.dbpath;
    storageGlobalParams.dur = options.journal;
    // A journal file grows as it is written instead of being preallocated:
    // the check that decides whether preallocating is faster writes test
    // files and, when it says yes, a gigabyte for each of three files, which
    // on a loaded disk delays the server's listening by minutes and, across
    // the servers of a test run, fills the disk.
    storageGlobalParams.preallocJournal = false;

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
        // The reason is kept, but the code becomes BadValue whatever the parameter store returned.
        if (!status.isOK())
            return badFlag("--setParameter", status.reason());
    }
    return Status::OK();
}

Status setUpTestServerKeyFile() {
    // The path is read from the global, so without --keyFile, or before applying has recorded one,
    // this does nothing and returns OK.
    if (!serverGlobalParams.keyFile.empty() && !setUpSecurityKey(serverGlobalParams.keyFile))
        return badFlag("--keyFile", "cannot use the key file " + serverGlobalParams.keyFile);
    return Status::OK();
}

}  // namespace telvo
