// BenchRunSettings: the configuration of one benchmark run, as a script
// hands it to benchRun or benchStart: the server to load, the number of
// parallel workers, the nominal duration, the error handling and the list
// of operations every worker repeats. Built with defaults, then read from
// the configuration document; owned by the run and only read once the run
// has started, so any number of workers may read one settings object.
//
// The configuration is outside input: a negative parallel, a negative (or
// not-a-number) seconds and an operation with a negative delay are refused
// when it is read, so that no run waits for workers it never makes or
// sleeps for ever.
#pragma once

#include <pcrecpp.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DBClientBase;

class BenchRunSettings {
public:
    BenchRunSettings();
    BenchRunSettings(const BenchRunSettings&) = delete;
    BenchRunSettings& operator=(const BenchRunSettings&) = delete;

    // Gives every field its default.
    void setDefaults();
    // Resets to the defaults, then reads the configuration. Failures are user
    // assertions: 16164 for "loopCommands", 10065 without an "ops" object,
    // BadValue for a negative parallel, seconds or operation delay; a pattern
    // key that is not a regular expression fails "type() == RegEx".
    void parseFrom(const BSONObj& config);
    // New settings read from the configuration; the caller owns them.
    static std::unique_ptr<BenchRunSettings> create(const BSONObj& config);

    // A new connection to host, owned by the caller. User assertion 16157
    // when host is not a connection string, 16158 when it cannot connect.
    std::unique_ptr<DBClientBase> openConnection() const;

    // The connection string of the server or set of servers.
    std::string host;
    // Kept with the settings; operations name their own namespaces.
    std::string db;
    // When not empty, every connection authenticates against "admin".
    std::string username;
    std::string password;
    // The number of workers.
    int parallel;
    // The nominal duration of a synchronous run, and the divisor of the
    // report's per-second rates.
    double seconds;
    bool hideResults;
    bool handleErrors;
    bool hideErrors;
    // Errors whose text matches (in full) are trapped / not trapped / logged
    // / not logged; null when unset.
    std::shared_ptr<pcrecpp::RE> trapPattern;
    std::shared_ptr<pcrecpp::RE> noTrapPattern;
    std::shared_ptr<pcrecpp::RE> watchPattern;
    std::shared_ptr<pcrecpp::RE> noWatchPattern;
    // The operation list, an owned document: every element's value is one
    // operation document.
    BSONObj ops;
    bool throwGLE;
    bool breakOnTrap;
};

// The PCRE options of a regular expression's flags: UTF-8 always, i
// caseless, m multiline, x extended; other letters are ignored.
pcrecpp::RE_Options regexOptionsFromFlags(const char* flags);

}  // namespace telvo
