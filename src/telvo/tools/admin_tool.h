// AdminTool: the tool this program runs. Its options are the general,
// connection, direct-access and namespace groups plus the switch
// upgradeCheck; with that switch it performs the upgrade-compatibility
// check: it walks every database of the data directory and every collection
// in them, keeps the collections that need an index on _id and have none,
// and reports them with the shell commands that would create the missing
// indexes. Also here: the three start-up initializers that register,
// validate and store the admin tool's options, and its usage text.
//
// A report is complete only when every database and every collection could
// be looked at: what could not (a database that does not open, an entry of
// the namespace file that cannot be found under its name, a database whose
// namespace file has lost its catalog's entry, a collection whose opening
// failed) is named with the reason on the tool's error log, the report says
// it is incomplete, and the run ends with kExitCheckIncomplete.
//
// The tool object is made by the program's tool factory and driven by
// Tool::main on the main thread; the check takes one database read lock at
// a time and none while it writes the report.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/tools/tool.h"

namespace telvo {

class Database;
class NamespaceKeys;

namespace optionenvironment {
class Environment;
class OptionSection;
}  // namespace optionenvironment

// A database, or a collection of one, that the check could not look at.
struct UncheckedName {
    // A database name when isDatabase, else a namespace.
    std::string name;
    bool isDatabase = false;
    std::string reason;
};

// What the check found: the namespaces missing their _id index, in the
// order of the check, and what it could not look at, in the order of the
// report.
struct UpgradeCheckFindings {
    std::vector<std::string> missing;
    std::vector<UncheckedName> unchecked;
};

class AdminTool : public Tool {
public:
    static Tool* create();

    // 0, or kExitCheckIncomplete when the check could not look at everything.
    int run() override;
    void printHelp(std::ostream& out) override;

    // The check: true when it looked at every database and collection (it
    // reports through the tool logs). Without dbpath it reads the storage
    // settings' default data directory, whose lock file it leaves alone. A
    // database whose namespace file lacks its catalog is checked with
    // emptyDatabaseDamage. A data directory that cannot be listed throws the
    // file-system error.
    bool runUpgradeCheck();

    // The check's walk over the data directory, without the report: every
    // database in the order of the directory listing, each closed once its
    // collections are checked. Throws as runUpgradeCheck does.
    UpgradeCheckFindings checkDatabases();

    // For an open database whose namespace file has no entry for its
    // catalog: why it is damaged, or nothing when it is an empty database.
    // It is empty when the file names nothing but its free list of extents
    // and its data files hold no extent outside that free list (a database
    // whose first collection was never made); otherwise the reason names
    // the namespace file and, when they are at fault, the data file and the
    // location. The caller holds the database's read lock.
    std::optional<std::string> emptyDatabaseDamage(Database* database);

    // Closes the database after its check (under the global write lock),
    // releasing its mapped files; nothing when it is not open.
    void closeCheckedDatabase(const std::string& databaseName);

    // The namespaces of the list, all of database, in order, whose
    // collection exists, requires an _id index and has none. A namespace
    // whose collection cannot be found or opened is appended to unchecked
    // instead. The caller holds the database's read lock, under which its
    // listing of the namespace file made namespaceKeys, through which the
    // names and their index namespaces are looked up: namespaces is that
    // listing, so that each name's entry is the node the listing stood on
    // wherever the lookup would stop there.
    std::vector<std::string> findCollectionsMissingIdIndex(Database* database,
                                                           const std::vector<std::string>& namespaces,
                                                           const NamespaceKeys& namespaceKeys,
                                                           std::vector<UncheckedName>* unchecked);

    // Writes the report, one decorated line per message, and one error line
    // for each unchecked name.
    void printMissingIdIndexes(const std::vector<std::string>& namespaces,
                               const std::vector<UncheckedName>& unchecked);
};

// Set by the storage stage: whether --upgradeCheck was given. The stage
// sets the storage settings' randomAccessDataFiles to the same.
extern bool upgradeCheckRequested;

Status addAdminToolOptions(optionenvironment::OptionSection* options);

// False when the version line or the usage text was written (the caller
// then ends the process with code 0).
bool handlePreValidationAdminToolOptions(const optionenvironment::Environment& params,
                                         const std::vector<std::string>& arguments);

void printAdminToolHelp(std::ostream& out);

Status storeAdminToolOptions(const optionenvironment::Environment& params,
                             const std::vector<std::string>& arguments);

// The report's lines for the given namespaces, as printMissingIdIndexes
// writes them (without dates); a last line says that the report is
// incomplete when anything was left unchecked. Names are shown with their
// control characters escaped, so that no name can forge a line.
std::vector<std::string> missingIdIndexReport(const std::vector<std::string>& namespaces,
                                              const std::vector<UncheckedName>& unchecked = {});

// The error line for a name that could not be checked.
std::string uncheckedNameMessage(const UncheckedName& unchecked);

// The shell command that creates the _id index of a namespace. Plain names
// give db.getSiblingDB('<db>').<collection>.ensureIndex(...); any other name
// is written as escaped string literals through getCollection, so that no
// name can change what the command does.
std::string ensureIdIndexCommand(const std::string& ns);

}  // namespace telvo
