#include "telvo/tools/admin_tool.h"

#include <iostream>
#include <list>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/client.h"
#include "telvo/db/client_context.h"
#include "telvo/db/database_names.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/platform/process_exit.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/tools/tool_logging.h"
#include "telvo/tools/tool_options.h"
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

// A single-quoted script string literal that reads back as the text.
std::string quotedScriptString(const std::string& text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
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
    out += '\'';
    return out;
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

std::vector<std::string> missingIdIndexReport(const std::vector<std::string>& namespaces) {
    if (namespaces.empty())
        return {"No collections were missing _id indexes."};
    std::vector<std::string> lines;
    lines.push_back("The following collections were missing _id indexes:");
    for (const std::string& ns : namespaces)
        lines.push_back("\t" + ns);
    lines.push_back("To create these indexes run the following commands in a telvo shell:");
    for (const std::string& ns : namespaces)
        lines.push_back("\t" + ensureIdIndexCommand(ns));
    return lines;
}

Tool* AdminTool::create() {
    return new AdminTool();
}

int AdminTool::run() {
    if (!currentClient())
        Client::initThread("adminTool");
    if (!upgradeCheckRequested)
        return 0;
    return runUpgradeCheck() ? 0 : 1;
}

bool AdminTool::runUpgradeCheck() {
    // In connection mode the check still reads the storage settings' data
    // directory in-process; it does so only under that directory's lock
    // file, never beside a live server that holds the files.
    if (!toolGlobalParams.useDirectClient)
        lockDataDirectoryOrExit();

    std::vector<std::string> databaseNames;
    collectDatabaseNames(databaseNames, storageGlobalParams.dbpath);

    std::vector<std::string> namespaces;
    for (const std::string& databaseName : databaseNames) {
        Client::ReadContext context(databaseName, storageGlobalParams.dbpath);
        Database* database = cc().getContext()->db();
        std::list<std::string> collections;
        database->namespaceIndex().getNamespaces(collections, true);
        namespaces.insert(namespaces.end(), collections.begin(), collections.end());
    }

    printMissingIdIndexes(findCollectionsMissingIdIndex(namespaces));
    return true;
}

std::vector<std::string> AdminTool::findCollectionsMissingIdIndex(
    const std::vector<std::string>& namespaces) {
    std::vector<std::string> missing;
    for (const std::string& ns : namespaces) {
        Client::ReadContext context(ns, storageGlobalParams.dbpath);
        Collection* collection = context.ctx().db()->getCollection(ns);
        if (!collection)
            continue;
        if (collection->requiresIdIndex() && !collection->getIndexCatalog()->haveIdIndex())
            missing.push_back(ns);
    }
    return missing;
}

void AdminTool::printHelp(std::ostream& out) {
    printAdminToolHelp(out);
}

void AdminTool::printMissingIdIndexes(const std::vector<std::string>& namespaces) {
    for (const std::string& line : missingIdIndexReport(namespaces))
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
