#include "telvo/tools/admin_tool.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/platform/process_exit.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/tools/tool_logging.h"
#include "telvo/tools/tool_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/startup_options.h"

namespace telvo {

namespace moe = optionenvironment;

bool upgradeCheckRequested = false;

// This program's one tool.
ToolFactory toolFactory = AdminTool::create;

namespace {

constexpr const char* kEnsureIdIndexCall = ".ensureIndex({_id: 1}, {unique: true});";

bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentifierPart(char c) {
    return isIdentifierStart(c) || (c >= '0' && c <= '9');
}

bool isPlainIdentifier(std::string_view name) {
    if (name.empty() || !isIdentifierStart(name.front()))
        return false;
    for (char c : name) {
        if (!isIdentifierPart(c))
            return false;
    }
    return true;
}

// "a.b.c", each part a plain identifier: the shell reaches it as a chain
// of properties.
bool isPlainDottedName(std::string_view name) {
    for (;;) {
        const std::size_t dot = name.find('.');
        if (!isPlainIdentifier(name.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        name.remove_prefix(dot + 1);
    }
}

// The text with each character that a script string cannot hold as it is,
// or that would end a line on a terminal, written as its escape: the
// backslash, control characters, U+2028 and U+2029, and the quote character
// when one is given ('\0' for none).
std::string escapedScriptText(const std::string& text, char quote) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (quote != '\0' && c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0xf];
                } else if (c == 0xe2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 end a line inside a script string.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// The catalog collection that every database with a collection has.
constexpr const char* kCatalogSuffix = ".system.namespaces";

constexpr const char* kDamagedNamespaceFile =
    "the file is damaged or does not have its original length, so collections may be missing "
    "from this report";

// The database's free list of extents, which it makes when it is first
// written, before its first collection.
constexpr const char* kFreeListSuffix = ".$freelist";

// "1 database", "2 databases".
std::string countedNoun(long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A single-quoted script string literal that reads back as the text.
std::string quotedScriptString(const std::string& text) {
    return "'" + escapedScriptText(text, '\'') + "'";
}

}  // namespace

std::string ensureIdIndexCommand(const std::string& ns) {
    const std::size_t dot = ns.find('.');
    const std::string database = ns.substr(0, dot);
    const std::string collection = dot == std::string::npos ? std::string() : ns.substr(dot + 1);
    if (isPlainIdentifier(database) && isPlainDottedName(collection))
        return "db.getSiblingDB('" + database + "')." + collection + kEnsureIdIndexCall;
    return "db.getSiblingDB(" + quotedScriptString(database) + ").getCollection(" +
        quotedScriptString(collection) + ")" + kEnsureIdIndexCall;
}

std::vector<std::string> missingIdIndexReport(const std::vector<std::string>& namespaces,
                                              const std::vector<UncheckedName>& unchecked) {
    std::vector<std::string> lines;
    if (namespaces.empty()) {
        lines.push_back("No collections were missing _id indexes.");
    } else {
        lines.push_back("The following collections were missing _id indexes:");
        for (const std::string& ns : namespaces)
            lines.push_back("\t" + escapedScriptText(ns, '\0'));
        lines.push_back("To create these indexes run the following commands in a telvo shell:");
        for (const std::string& ns : namespaces)
            lines.push_back("\t" + ensureIdIndexCommand(ns));
    }
    if (!unchecked.empty()) {
        const auto databases = std::count_if(unchecked.begin(), unchecked.end(),
                                             [](const UncheckedName& u) { return u.isDatabase; });
        const auto collections = static_cast<long>(unchecked.size()) - databases;
        std::string what;
        if (databases > 0)
            what = countedNoun(databases, "database");
        if (collections > 0)
            what += (what.empty() ? "" : " and ") + countedNoun(collections, "collection");
        lines.push_back("The check is incomplete: " + what +
                        " could not be checked; the error output names them.");
    }
    return lines;
}

std::string uncheckedNameMessage(const UncheckedName& unchecked) {
    return "could not check " + std::string(unchecked.isDatabase ? "database " : "") +
        escapedScriptText(unchecked.name, '\0') + ": " + escapedScriptText(unchecked.reason, '\0');
}

Tool* AdminTool::create() {
    return new AdminTool();
}

int AdminTool::run() {
    if (!currentClient())
        Client::initThread("adminTool");
    if (!upgradeCheckRequested)
        return 0;
    return runUpgradeCheck() ? 0 : kExitCheckIncomplete;
}

bool AdminTool::runUpgradeCheck() {
    // Opening a database lists the data directory, which the check leaves
    // as it is: the openings of the walk share one listing.
    const DatabaseNamesWalk walk(storageGlobalParams.dbpath);
    const UpgradeCheckFindings findings = checkDatabases();
    printMissingIdIndexes(findings.missing, findings.unchecked);
    return findings.unchecked.empty();
}

UpgradeCheckFindings AdminTool::checkDatabases() {
    std::vector<std::string> databaseNames;
    collectDatabaseNames(databaseNames, storageGlobalParams.dbpath);

    // Each database is closed once its collections are checked, so that
    // the files of one database at a time stay mapped. The report lists the
    // databases that could not be read before the collections that could
    // not be checked, each in the order of the check.
    std::vector<std::string> missing;
    std::vector<UncheckedName> unchecked;
    std::vector<UncheckedName> uncheckedCollections;
    for (const std::string& databaseName : databaseNames) {
        const std::optional<std::string> failure = describeFailure([&] {
            Client::ReadContext context(databaseName, storageGlobalParams.dbpath);
            Database* database = cc().getContext()->db();
            const NamespaceIndex::Listing listing = database->namespaceIndex().listCollections();
            const std::vector<std::string>& namespaces = listing.names;
            // Every database with a collection has its catalog; a listed
            // catalog is looked up with the other collections below.
            const std::string catalog = databaseName + kCatalogSuffix;
            if (std::find(namespaces.begin(), namespaces.end(), catalog) == namespaces.end()) {
                if (const std::optional<std::string> damage = emptyDatabaseDamage(database))
                    unchecked.push_back({databaseName, true, *damage + "; " + kDamagedNamespaceFile});
            }
            // One read lock covers the database's collections.
            const std::vector<std::string> missingHere =
                findCollectionsMissingIdIndex(database, namespaces, listing.keys, &uncheckedCollections);
            missing.insert(missing.end(), missingHere.begin(), missingHere.end());
        });
        if (failure)
            unchecked.push_back({databaseName, true, *failure});
        closeCheckedDatabase(databaseName);
    }
    unchecked.insert(unchecked.end(), uncheckedCollections.begin(), uncheckedCollections.end());
    return {std::move(missing), std::move(unchecked)};
}

std::optional<std::string> AdminTool::emptyDatabaseDamage(Database* database) {
    NamespaceIndex& namespaceIndex = database->namespaceIndex();
    const std::string catalog = database->name() + kCatalogSuffix;
    if (namespaceIndex.hasEntries(database->name() + kFreeListSuffix))
        return namespaceIndex.path() + " has no entry for its catalog " + catalog;
    // The file names no collection: the database is empty unless its data
    // files hold what only a collection or an index could have put there.
    const ExtentManager& extents = database->getExtentManager();
    const StatusWith<DiskLoc> outside = extents.firstExtentOutsideFreeList();
    if (!outside.isOK()) {
        return namespaceIndex.path() + " names no collection, and its data files cannot be read as those of " +
            "an empty database: " + outside.getStatus().reason();
    }
    if (outside.getValue().isNull())
        return std::nullopt;
    return namespaceIndex.path() + " names no collection, yet the extent at " +
        extents.locationInFile(outside.getValue()) + " is not on the free list";
}

void AdminTool::closeCheckedDatabase(const std::string& databaseName) {
    Lock::GlobalWrite lock;
    const std::string& path = storageGlobalParams.dbpath;
    if (!globalDatabaseHolder().isLoaded(databaseName, path))
        return;
    Client::Context context(databaseName, path);
    Database::closeDatabase(databaseName, path);
}

std::vector<std::string> AdminTool::findCollectionsMissingIdIndex(
    Database* database,
    const std::vector<std::string>& namespaces,
    const NamespaceKeys& namespaceKeys,
    std::vector<UncheckedName>* unchecked) {
    std::vector<std::string> missing;
    NamespaceIndex& namespaceIndex = database->namespaceIndex();
    // Every collection's specs are read into this one vector, whose views
    // go with it before the caller lets the read lock go.
    std::vector<BSONObj> specs;
    for (NamespaceIndex::ListingCursor entry(namespaceIndex, namespaces, namespaceKeys, &database->getExtentManager());
         !entry.atEnd(); entry.next()) {
        const std::string& ns = entry.name();
        const std::optional<std::string> failure = describeFailure([&] {
            // Nothing else uses the directory while the check runs: a listed
            // name that cannot be found is a namespace file that does not
            // hold what it lists.
            const NamespaceDetails* details = entry.details();
            if (!details) {
                unchecked->push_back({ns, false,
                                      "its entry in " + namespaceIndex.path() +
                                          " cannot be found under its name; " + kDamagedNamespaceFile});
                return;
            }
            // The stored indexes answer for most collections with the
            // checks opening the collection would make; the others are
            // opened.
            const StatusWith<IndexCatalog::StoredIdIndex> stored =
                IndexCatalog::findStoredIdIndex(database, ns, *details, namespaceKeys, &specs);
            uassertStatusOK(stored.getStatus());
            bool haveIdIndex = stored.getValue() == IndexCatalog::StoredIdIndex::kPresent;
            if (stored.getValue() == IndexCatalog::StoredIdIndex::kOpensInFull) {
                Collection* collection = database->getCollection(ns);
                verify(collection);
                haveIdIndex = collection->getIndexCatalog()->haveIdIndex();
            }
            if (!haveIdIndex && Collection::namespaceRequiresIdIndex(*database, ns))
                missing.push_back(ns);
        });
        if (failure)
            unchecked->push_back({ns, false, *failure});
    }
    return missing;
}

void AdminTool::printHelp(std::ostream& out) {
    printAdminToolHelp(out);
}

void AdminTool::printMissingIdIndexes(const std::vector<std::string>& namespaces,
                                      const std::vector<UncheckedName>& unchecked) {
    for (const UncheckedName& name : unchecked)
        toolErrorLog() << uncheckedNameMessage(name);
    for (const std::string& line : missingIdIndexReport(namespaces, unchecked))
        toolDecoratedLog() << line;
}

Status addAdminToolOptions(moe::OptionSection* options) {
    for (auto addGroup :
         {addToolGeneralOptions, addToolRemoteOptions, addToolLocalOptions, addToolNamespaceOptions}) {
        Status status = addGroup(options);
        if (!status.isOK())
            return status;
    }
    options->addOptionChaining("upgradeCheck", "upgradeCheck", moe::OptionType::Switch,
                               "check upgrade compatibility of telvod");
    return Status::OK();
}

void printAdminToolHelp(std::ostream& out) {
    out << "Usage: telvoadmin [--upgradeCheck] [--help]" << std::endl;
    out << moe::startupOptionSection.helpString() << std::flush;
}

bool handlePreValidationAdminToolOptions(const moe::Environment& params,
                                         const std::vector<std::string>& arguments) {
    if (!handleToolVersionOption(arguments))
        return false;
    if (params.count("help")) {
        printAdminToolHelp(std::cout);
        return false;
    }
    return true;
}

Status storeAdminToolOptions(const moe::Environment& params, const std::vector<std::string>& arguments) {
    Status status = storeToolGeneralOptions(params, arguments);
    if (!status.isOK())
        return status;
    upgradeCheckRequested = params.count("upgradeCheck");
    // The check reads each data file's header and a few records, and every
    // namespace file whole.
    storageGlobalParams.randomAccessDataFiles = upgradeCheckRequested;
    return Status::OK();
}

TELVO_INITIALIZER_GENERAL(TelvoAdminOptions_Register,
                          TELVO_MAKE_STRING_VECTOR("BeginGeneralStartupOptionRegistration"),
                          TELVO_MAKE_STRING_VECTOR("EndGeneralStartupOptionRegistration"))
(InitializerContext*) {
    return addAdminToolOptions(&moe::startupOptionSection);
}

TELVO_INITIALIZER_GENERAL(TelvoAdminOptions_Validate,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionValidation"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionValidation"))
(InitializerContext* context) {
    if (!handlePreValidationAdminToolOptions(moe::parsedStartupOptions, context->arguments()))
        platform::quickExit(0);
    return moe::parsedStartupOptions.validate();
}

TELVO_INITIALIZER_GENERAL(TelvoAdminOptions_Store,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionStorage"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionStorage"))
(InitializerContext* context) {
    const std::vector<std::string>& arguments = context->arguments();
    Status status = storeAdminToolOptions(moe::parsedStartupOptions, arguments);
    if (!status.isOK()) {
        std::cerr << status.toString() << std::endl;
        std::cerr << "try '" << (arguments.empty() ? std::string() : arguments.front())
                  << " --help' for more information" << std::endl;
        platform::quickExit(kExitBadOptionValue);
    }
    return Status::OK();
}

}  // namespace telvo
