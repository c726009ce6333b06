// Tool: the base of the maintenance tools, and Tool::main, the one road every
// run of a tool takes from the command line to the process exit code: it
// installs the process's authorization manager, runs the global initializer
// graph (option handling and the tool's log set-up happen inside it),
// scrubs the password out of the argument vector, opens the data directory
// in-process (direct mode, the dbpath option) or connects to a server,
// authenticates, calls run(), turns exceptions into log lines and a result,
// and ends the process.
//
// The tool object, its connection and the authorization manager live until
// the process ends; every end is an immediate exit, so objects with static
// storage are never destroyed. A tool runs on the main thread only.
#pragma once

#include <iosfwd>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {

class DBClientBase;

class Tool {
public:
    Tool();
    virtual ~Tool();

    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // The tool's work; its result becomes the exit code.
    virtual int run() = 0;
    virtual void printHelp(std::ostream& out) = 0;

    // The road; never returns. The vectors are the UTF-8 arguments and the
    // null-terminated environment; the arguments may be overwritten (the
    // password scrub) and must live until the process ends.
    [[noreturn]] void main(int argc, char** argv, char** envp);

    // The tool's own connection. preferSecondary asks a replica-set
    // connection for its connection to a secondary member; the tool's
    // connections are direct ones, which answer with themselves either way.
    // Failed assertion when the tool holds no connection.
    DBClientBase& slaveConnection(bool preferSecondary = false);

    // authenticationDatabase, else db, else "admin".
    std::string getAuthenticationDatabase() const;

    // db + "." + coll. With no collection it writes "no collection
    // specified!" to standard error and throws the plain int -1.
    std::string getNS() const;

    // Whether the server is a shard router ("isdbgrid" on "admin").
    bool isShardRouter();

    // Whether the tool may write: true in direct mode; false (after two
    // error lines) when the server answers that it is not a master.
    bool isMaster();

protected:
    // Takes the data directory's lock file of the storage settings; when it
    // cannot, logs the hint to connect to the server instead and ends
    // through the orderly exit with kExitLockFileNotTaken.
    static void lockDataDirectoryOrExit();

    // Connection mode: parses the connection string and connects to it.
    // A text that does not parse, a failed connection, and an exception
    // from either step are each written to the error log domain ("invalid
    // hostname [...]" or "couldn't connect to [...]" with the reason) and
    // end the process at once with kExitToolFailure.
    void connectOrExit();

    // Connection mode only: authenticates when a user name was given, else
    // reads one document of the collection (when one was given).
    void auth();

    std::unique_ptr<DBClientBase> _connection;
    // Belongs to the replica-set connection; never deleted here.
    DBClientBase* _slaveConnection = nullptr;
};

// Runs the step; the text of the exception that ended it, if one did (a
// database exception's code and message, another exception's what()).
template <typename Step>
std::optional<std::string> describeFailure(Step step) {
    try {
        step();
        return std::nullopt;
    } catch (const DBException& e) {
        return e.toString();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// Starts journaling over the data directory whose lock file this process
// holds (nothing with journaling off): replays the journal that an unclean
// stop left and starts the journal thread. When that fails, logs why to the
// error log domain and ends the process at once with kExitToolFailure,
// leaving journal and lock file as they are for the next start. The tools'
// direct mode and the test server start this way.
void startJournalingOrExit();

// Makes the program's tool; ownership passes to the caller. Set before the
// entry point runs (admin_tool.cpp: the admin tool).
using ToolFactory = Tool* (*)();
extern ToolFactory toolFactory;

// The program's entry: installs the process's fault handler, copies the
// arguments and environment, and runs the tool that toolFactory makes.
[[noreturn]] void runToolProgram(int argc, char** argv, char** envp);

// Overwrites with 'x' every character of a password in the argument vector,
// in each form the option parser accepts: the argument after "-p",
// "--password" or "-password"; the text after '=' of "--password=" and
// "-password="; the text after "-p" joined to it ("-pX"), unless the
// argument is a single-dash long option of longOptionNames (such as
// "-port"). Lengths stay as they were.
void scrubPasswordArguments(int argc, char** argv, const std::vector<std::string>& longOptionNames);

}  // namespace telvo
