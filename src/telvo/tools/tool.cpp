#include "telvo/tools/tool.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/initializer.h"
#include "telvo/platform/process_exit.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/tools/tool_logging.h"
#include "telvo/tools/tool_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/options/startup_options.h"
#include "telvo/foundation/text.h"
#include "telvo/util/unhandled_exception_filter.h"

namespace telvo {

namespace {

// The help trigger of the file-system layer: a backslash or a slash
// followed by a question mark.
bool isHelpPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    return text == "\\?" || text == "/?";
}

std::vector<std::string> startupLongOptionNames() {
    std::vector<const optionenvironment::OptionDescription*> options;
    optionenvironment::startupOptionSection.listAllOptions(&options);
    std::vector<std::string> names;
    names.reserve(options.size());
    for (const optionenvironment::OptionDescription* option : options)
        names.push_back(option->_singleName.substr(0, option->_singleName.find(',')));
    return names;
}

void overwriteWithX(char* text) {
    for (; *text; ++text)
        *text = 'x';
}

}  // namespace

void scrubPasswordArguments(int argc, char** argv, const std::vector<std::string>& longOptionNames) {
    constexpr std::string_view kLongJoined = "--password=";
    constexpr std::string_view kDisguisedJoined = "-password=";
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "-p" || arg == "--password" || arg == "-password") {
            if (i + 1 < argc)
                overwriteWithX(argv[i + 1]);
        } else if (arg.starts_with(kLongJoined)) {
            overwriteWithX(argv[i] + kLongJoined.size());
        } else if (arg.starts_with(kDisguisedJoined)) {
            overwriteWithX(argv[i] + kDisguisedJoined.size());
        } else if (arg.size() > 2 && arg.starts_with("-p")) {
            // "-port" and its like are long options written with one dash;
            // anything else after "-p" is the password joined to it.
            const std::string_view name = arg.substr(1, arg.find('=') - 1);
            bool isLongOption = false;
            for (const std::string& longName : longOptionNames)
                isLongOption = isLongOption || name == longName;
            if (!isLongOption)
                overwriteWithX(argv[i] + 2);
        }
    }
}

Tool::Tool() = default;

Tool::~Tool() = default;

void Tool::lockDataDirectoryOrExit() {
    try {
        lockDataDirectory(false);
    } catch (const DBException&) {
        toolErrorLog() << "\nIf you are running a telvod on the same path you should connect to "
                          "that instead of direct data file access\n\n";
        dbexit(kExitLockFileNotTaken);
    }
}

void startJournalingOrExit() {
    // With journaling on: replays what an unclean stop left in the journal,
    // before any database is opened, and starts the journal thread. A replay
    // that fails has logged why; the process ends at once, without the
    // orderly exit, whose journal clean-up would delete the journal not yet
    // applied. The journal and the lock file stay for the next start.
    try {
        dur::startup();
        return;
    } catch (const DBException& e) {
        toolErrorLog() << "assertion: " << e.toString() << "\n";
    } catch (const std::exception& e) {
        toolErrorLog() << "error: " << e.what() << "\n";
    } catch (...) {
        toolErrorLog() << "error: journal start failed\n";
    }
    std::fflush(stdout);
    std::fflush(stderr);
    platform::quickExit(kExitToolFailure);
}

void Tool::connectOrExit() {
    const std::string& text = toolGlobalParams.connectionString;
    std::string errmsg;
    std::optional<ConnectionString> where;
    if (const std::optional<std::string> failure = describeFailure([&] {
            where = ConnectionString::parse(text, errmsg);
        }))
        errmsg = *failure;
    if (!where || !where->isValid()) {
        toolErrorLog() << "invalid hostname [" << text << "] " << errmsg << "\n";
        platform::quickExit(kExitToolFailure);
    }
    if (const std::optional<std::string> failure = describeFailure([&] { _connection = where->connect(errmsg); })) {
        _connection.reset();
        errmsg = *failure;
    }
    if (!_connection) {
        toolErrorLog() << "couldn't connect to [" << text << "] " << errmsg << "\n";
        platform::quickExit(kExitToolFailure);
    }
    toolInfoLog() << "connected to: " << text << "\n";
}

void Tool::main(int argc, char** argv, char** envp) {
    setGlobalAuthorizationManager(
        new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()));

    runGlobalInitializersOrDie(argc, argv, envp);

    scrubPasswordArguments(argc, argv, startupLongOptionNames());

    if (toolGlobalParams.useDirectClient) {
        lastError.get(true);
        Client::initThread("tools");
        // The tool acts for its user, so its requests carry the session's
        // rights, not the internal privilege.
        _connection = std::make_unique<DBDirectClient>(DirectPrivilege::kSession);
        storageGlobalParams.dbpath = toolGlobalParams.dbpath;
        lockDataDirectoryOrExit();
        FileAllocator::get()->start();
        startJournalingOrExit();
    } else if (!toolGlobalParams.noconnection) {
        connectOrExit();
    }

    int result = kExitToolFailure;
    try {
        if (!toolGlobalParams.useDirectClient && !toolGlobalParams.noconnection)
            auth();
        result = run();
    } catch (const DBException& e) {
        toolErrorLog() << "assertion: " << e.toString() << "\n";
        result = kExitToolFailure;
    } catch (const std::filesystem::filesystem_error& e) {
        if (isHelpPath(e.path1()))
            printHelp(std::cerr);
        else
            toolErrorLog() << "error: " << e.what() << "\n";
        result = kExitToolFailure;
    }

    if (Client* client = currentClient())
        client->shutdown();

    // Whoever holds the data directory ends through the orderly exit, which
    // closes the files and empties the lock file. The run's result is the
    // exit code, so that a failed run or check is visible to scripts.
    if (toolGlobalParams.useDirectClient || dataDirLockDescriptor() >= 0)
        dbexit(result);

    std::fflush(stdout);
    std::fflush(stderr);
    platform::quickExit(result);
}

DBClientBase& Tool::slaveConnection(bool preferSecondary) {
    verify(_connection);
    if (!preferSecondary || _connection->type() != ConnectionString::SET)
        return *_connection;
    // The secondary connection belongs to the set's connection.
    if (!_slaveConnection)
        _slaveConnection = &static_cast<DBClientReplicaSet&>(*_connection).secondaryConn();
    return *_slaveConnection;
}

std::string Tool::getAuthenticationDatabase() const {
    if (!toolGlobalParams.authenticationDatabase.empty())
        return toolGlobalParams.authenticationDatabase;
    if (!toolGlobalParams.db.empty())
        return toolGlobalParams.db;
    return "admin";
}

std::string Tool::getNS() const {
    if (toolGlobalParams.coll.empty()) {
        std::cerr << "no collection specified!" << std::endl;
        throw -1;
    }
    return toolGlobalParams.db + "." + toolGlobalParams.coll;
}

bool Tool::isShardRouter() {
    BSONObj info;
    slaveConnection(true).simpleCommand("admin", &info, "isdbgrid");
    return info.getField("isdbgrid").trueValue();
}

bool Tool::isMaster() {
    if (toolGlobalParams.useDirectClient)
        return true;
    bool master = false;
    BSONObj info;
    const bool ok = _connection->isMaster(master, &info);
    if (ok && !master) {
        toolErrorLog() << "ERROR: trying to write to non-master " << _connection->toString() << "\n";
        toolErrorLog() << "isMaster info: " << info.toString() << "\n";
        return false;
    }
    return true;
}

void Tool::auth() {
    if (!toolGlobalParams.username.empty()) {
        BSONObjBuilder params;
        params.append("db", getAuthenticationDatabase());
        params.append("user", toolGlobalParams.username);
        params.append("pwd", toolGlobalParams.password);
        params.append("mechanism", toolGlobalParams.authenticationMechanism);
        _connection->auth(params.obj());
    } else if (!toolGlobalParams.coll.empty()) {
        _connection->findOne(getNS(), BSONObj(), nullptr, DBClientBase::kQueryOptionSlaveOk);
    }
}

void runToolProgram(int argc, char** argv, char** envp) {
    installUnhandledExceptionFilter();
    // Lives until the process ends: the tool keeps pointers into it.
    auto* commandLine = new WindowsCommandLine(argc, argv, envp);
    std::unique_ptr<Tool> tool(toolFactory());
    tool->main(argc, commandLine->argv(), commandLine->envp());
}

}  // namespace telvo
