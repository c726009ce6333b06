// The maintenance tools' command-line options: the option groups every tool
// registers (general, connection, direct access, namespace, fields, BSON
// tool), the version line, and the storage of the parsed values into
// ToolGlobalParams, BSONToolGlobalParams and the library's storage settings.
//
// Registration, parsing, validation and storage run as stages of the
// start-up option handling inside the global initializer graph, on the
// start-up thread; the stored records are written once there and only read
// afterwards, so they take no lock.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"

namespace telvo {

namespace optionenvironment {
class Environment;
class OptionSection;
}  // namespace optionenvironment

struct ToolGlobalParams {
    // The first argument's text after its last '/'.
    std::string binaryName;
    std::string db;
    std::string coll;
    std::string username;
    std::string password;
    std::string authenticationDatabase;
    std::string authenticationMechanism;
    // Suppresses every non-error line.
    bool quiet = false;
    // False sends every log domain to standard error.
    bool canUseStdout = true;
    // The tool needs no server connection.
    bool noconnection = false;
    std::vector<std::string> fields;
    bool hasFields = false;
    std::string host;
    bool hostSet = false;
    int port = 0;
    bool portSet = false;
    // "DIRECT" in direct mode, else the host (default "127.0.0.1") with
    // ":" and the port appended when a port was given.
    std::string connectionString;
    std::string dbpath;
    // Direct mode: the data files are opened in-process.
    bool useDirectClient = false;
};

extern ToolGlobalParams toolGlobalParams;

struct BSONToolGlobalParams {
    // Every document read is validated.
    bool objcheck = true;
    // The filter query as extended JSON text.
    std::string filter;
    bool hasFilter = false;
};

extern BSONToolGlobalParams bsonToolGlobalParams;

// Each adds its group's options, in order, to the section; a duplicate name
// makes the section throw. Always OK.
Status addToolGeneralOptions(optionenvironment::OptionSection* options);
Status addToolRemoteOptions(optionenvironment::OptionSection* options);
Status addToolLocalOptions(optionenvironment::OptionSection* options);
Status addToolNamespaceOptions(optionenvironment::OptionSection* options);
Status addToolFieldOptions(optionenvironment::OptionSection* options);
Status addBsonToolOptions(optionenvironment::OptionSection* options);

// Read the parsed start-up options: whether the key has a value (a default
// counts), and its value or the given default.
bool hasToolParam(const std::string& key);
std::string getToolParam(const std::string& key, const std::string& defaultValue);
int getToolParam(const std::string& key, int defaultValue);

// The program name of a tool's lines: the first argument after its last
// '/' (a backslash is not a separator), empty without arguments.
std::string toolProgramName(const std::vector<std::string>& arguments);

// "<program> version <version>", a newline, and a flush.
void printToolVersion(std::ostream& out, const std::vector<std::string>& arguments);

// With the version option: writes the version line to standard output and
// returns false. Otherwise true.
bool handleToolVersionOption(const std::vector<std::string>& arguments);

// Stores the general, connection, direct-access and namespace options into
// toolGlobalParams and the storage settings. InternalError "Cannot get
// binary name: argv array is empty" without arguments. Journaling and one
// directory per database take effect only with a data path.
Status storeToolGeneralOptions(const optionenvironment::Environment& params,
                               const std::vector<std::string>& arguments);

// BadValue "can't have both --objcheck and --noobjcheck".
Status storeBsonToolOptions();

// InternalError "file: <path> doesn't exist" for a missing field file.
Status storeToolFieldOptions();

}  // namespace telvo
