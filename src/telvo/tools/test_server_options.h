// The command line of telvo_test_server, the test program that serves the
// library over the messaging port:
//
//   telvo_test_server --port P --dbpath D [--auth] [--nojournal] [--noscripting]
//       [--keyFile F] [--replSet NAME[/SEEDS]] [--oplogSize MB] [--master]
//       [--slave] [--source HOST:PORT] [--only DB] [--slavedelay S]
//       [--autoresync] [--fastsync] [--shardsvr] [--configsvr]
//       [--setParameter NAME=VALUE]...
//
// Parsing only reads the words; applying writes each setting where the
// library reads it: the replication flags into replSettings, --configsvr,
// --keyFile and the argument vector into serverGlobalParams (the argument
// vector and the parsed flags are what getCmdLineOpts answers, which is
// also where --shardsvr shows), the journal switch and the data directory
// into storageGlobalParams, and each --setParameter pair into the server
// parameter of that name. --keyFile also sets the cluster authentication
// mode to keyFile and loads the key as the internal user's credential.
//
// Both run once on the start-up thread; apply runs after the global
// initializers (which register the server parameters and the internal
// user) and before any other thread reads the settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"

namespace telvo {

struct TestServerOptions {
    int port = -1;
    std::string dbpath;
    bool auth = false;
    bool journal = true;
    bool scripting = true;
    std::string keyFile;  // as given
    std::string replSet;
    std::int64_t oplogSizeBytes = 0;
    bool master = false;
    bool slave = false;
    std::string source;
    std::string only;
    std::int32_t slavedelaySecs = 0;
    bool autoresync = false;
    bool fastsync = false;
    bool shardsvr = false;
    bool configsvr = false;
    // In the order given.
    std::vector<std::pair<std::string, std::string>> setParameters;
    // The words as given, the program's name first.
    std::vector<std::string> argv;

    // The flags given, by name without the dashes (switches as true).
    BSONObj parsed() const;
};

inline constexpr const char* kTestServerUsage =
    "usage: telvo_test_server --port P --dbpath D [--auth] [--nojournal] [--noscripting] [--keyFile F] "
    "[--replSet NAME[/SEEDS]] [--oplogSize MB] [--master] [--slave] [--source HOST:PORT] [--only DB] "
    "[--slavedelay S] [--autoresync] [--fastsync] [--shardsvr] [--configsvr] [--setParameter NAME=VALUE]";

// argv holds the program's name first. BadValue naming the flag for an
// unknown flag, a flag without its value, a value out of its range, or a
// missing --port or --dbpath.
StatusWith<TestServerOptions> parseTestServerOptions(const std::vector<std::string>& argv);

// Writes the settings; BadValue naming the flag for a server parameter that
// is unknown, not settable at start-up or refuses its value (the pairs
// before it stay set), and for a key file that cannot be used (the reason
// is logged).
Status applyTestServerOptions(const TestServerOptions& options);

}  // namespace telvo
