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
// --keyFile (with the cluster authentication mode keyFile) and the argument
// vector into serverGlobalParams (the argument vector and the parsed flags
// are what getCmdLineOpts answers, which is also where --shardsvr shows),
// the journal switch and the data directory (also the repair path) into
// storageGlobalParams (whose journal preallocation is always off), and each
// --setParameter pair into the server parameter of that name.
//
// Each runs once on the start-up thread. Applying belongs to the
// option-storage step of the global initializers, so that the initializers
// after it see the settings (the test-only commands exist only when
// enableTestCommands is set by then); the key file is set up after the
// graph, which registers the internal user whose credential it sets.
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
// before it stay set).
Status applyTestServerOptions(const TestServerOptions& options);

// Loads the key file that applying recorded, if any; BadValue naming the
// flag when it cannot be used (the reason is logged).
Status setUpTestServerKeyFile();

}  // namespace telvo
