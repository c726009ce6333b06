// ServerGlobalParams: the process-wide settings record of the database
// library (ports, validation of client documents, slow-operation threshold,
// key file, cluster authentication mode, start time), and the server's
// general and Windows-service start-up options with the routines that record
// the program's name, working directory, arguments and parsed options.
//
// The record exists from static construction on. It is written on the
// start-up thread before other threads start; afterwards only quiet and
// clusterAuthMode (through their server parameters) and slowOpThresholdMs
// change. clusterAuthMode is atomic with full barriers; the rest is plain.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

namespace optionenvironment {
class Environment;
class OptionSection;
}  // namespace optionenvironment

struct ServerGlobalParams {
    ServerGlobalParams();

    enum ClusterAuthModes {
        ClusterAuthMode_undefined = 0,
        ClusterAuthMode_keyFile = 1,
        ClusterAuthMode_sendKeyFile = 2,
        ClusterAuthMode_sendX509 = 3,
        ClusterAuthMode_x509 = 4,
    };

    static constexpr int kDefaultPort = 27017;
    static constexpr int kDefaultMaxConns = 20000;

    std::string binaryName;  // the program's name without directories
    std::string cwd;         // working directory at start-up
    std::int32_t port = kDefaultPort;
    std::string bind_ip;  // comma-separated addresses; empty means all
    bool indexBuildRetry = true;
    bool quiet = false;
    bool configsvr = false;
    bool reportCpuTime = false;
    bool objcheck = true;  // validate documents received from clients
    std::int32_t defaultProfilingLevel = 0;
    std::int32_t slowOpThresholdMs = 100;
    std::int32_t localThresholdMs = 15;
    bool saveDeletedByMigration = true;
    std::string socketDirectory = "/tmp";
    std::int32_t maxConns = kDefaultMaxConns;
    std::string keyFile;  // absolute path, empty when none
    std::string pidFilePath;
    std::string logpath;  // empty when logging to the console
    bool logAppend = false;
    bool syslog = false;
    bool experimentalIndexStats = false;
    bool experimentalStorageDetails = false;
    std::int64_t startTime;  // seconds since 1970
    BSONObj argv;            // an array, passwords hidden
    BSONObj parsed;          // passwords hidden
    std::atomic<std::int32_t> clusterAuthMode{ClusterAuthMode_undefined};
};

extern ServerGlobalParams serverGlobalParams;

Status registerGeneralServerOptions(optionenvironment::OptionSection* options);

Status registerWindowsServiceOptions(optionenvironment::OptionSection* options);

// The first argument cut after its last '/'; InternalError for no arguments.
Status recordBinaryName(const std::vector<std::string>& argv);

// Throws an AssertionException when the working directory cannot be read.
Status recordWorkingDirectory();

Status recordArgumentVector(const std::vector<std::string>& argv);

Status recordParsedOptions(const optionenvironment::Environment& params);

// Logs "options: " and the parsed options.
void logParsedOptions();

// True for the router, whose program name is exactly "telvos".
bool isTelvos();

}  // namespace telvo
