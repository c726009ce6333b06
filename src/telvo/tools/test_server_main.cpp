// telvo_test_server: serves the database library over the messaging port,
// for the end-to-end tests of the tool's connection mode and of
// replication. It is test support, not a server product. Its flags are
// those of test_server_options.h; a wrong or incomplete flag ends it with
// exit code 2 and a line naming the flag.
//
// It takes the data directory's lock file and, as a data server does,
// journals its writes and replays at start the journal that a process
// killed over the directory left, so that every write it acknowledged as
// journaled survives a kill; --nojournal turns journaling off, and an
// unclean stop is then refused. It sets up the script engine unless
// --noscripting. A start-up failure ends it with its reason on the log: a
// lock file it may not take through the orderly exit with
// kExitLockFileNotTaken, a journal that cannot be replayed at once with
// kExitToolFailure (journal and lock file kept for the next start), any
// other failure through the orderly exit with code 1.
//
// A server whose parent ends (a test program that crashed or was killed,
// whose destructors never ran) asks itself to end in order, as SIGTERM
// would, so that no server outlives the test that started it.
//
// It listens on 127.0.0.1:P (port 0: one the system picks), serves every
// connection on a thread of its own (one that served an earlier connection,
// when one waits) through the request dispatcher (so commands run through
// the command dispatcher), and ends through the orderly exit when it gets
// SIGTERM or SIGINT, or a shutdown command. Exhaust cursors stream their batches.
// Authorization data is read from the data directory, as a data server
// reads it; with --auth the authorization manager enforces it, so a
// connection must authenticate as a stored user before it may read or
// write.
// Once it listens it starts the replication its flags ask for (a master's
// oplog and keep-alive, a slave's pull loop, a replica-set member's start-up
// with --replSet NAME[/SEEDS]) before it prints
// "listening on port <port>" on standard output.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_telvod.h"
#include "telvo/db/catalog/index_rebuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/initializer.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/platform/termination_signal.h"
#include "telvo/platform/thread.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/scripting/engine.h"
#include "telvo/tools/test_server_options.h"
#include "telvo/tools/tool.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/net/connection_threads.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// One connection: each request through the request dispatcher, each reply
// back on the port, until the peer goes away or shutdown begins. It holds a
// connection ticket while it is served; without one left it is closed.
void serveConnection(MessagingPort* rawPort) {
    std::unique_ptr<MessagingPort> port(rawPort);
    if (!connTicketHolder.tryAcquire()) {
        std::cerr << "connection refused because too many open connections" << std::endl;
        return;
    }
    Client::initThread("conn", port.get());
    lastError.initThread();
    try {
        Message request;
        while (!inShutdown() && port->recv(request)) {
            if (LastError* le = lastError.getAllowDisabled())
                lastError.startRequest(request.operation(), le);
            DbResponse result;
            processRequest(request, result, port->remote());
            while (result.response) {
                port->reply(request, *result.response, result.responseTo);
                // An exhaust cursor: its following batches go out unasked,
                // each answering the reply before it.
                const long long cursorId = QueryResult(reinterpret_cast<char*>(result.response->header())).cursorId();
                if (result.exhaustNS.empty() || cursorId == 0)
                    break;
                const int previousReplyId = result.response->header()->id();
                const std::string exhaustNS = result.exhaustNS;
                request.reset();
                assembleGetMoreRequest(exhaustNS, 0, 0, cursorId, request);
                result = DbResponse();
                processRequest(request, result, port->remote());
                result.responseTo = previousReplyId;
            }
            request.reset();
        }
    } catch (const DBException& e) {
        std::cerr << "connection ended: " << e.toString() << std::endl;
    }
    Client::detachThread(std::string());
    // The thread may serve another connection next: the versions this one
    // declared are its own.
    ShardedConnectionInfo::reset();
    connTicketHolder.release();
}

class TestServerListener final : public Listener {
public:
    explicit TestServerListener(int port) : Listener("telvo_test_server", "127.0.0.1", port) {}
    void accepted(MessagingPort* port) override {
        _threads.serve([port] { serveConnection(port); });
    }

private:
    ConnectionThreads _threads;
};

// Takes the data directory's lock file. A refusal ends the process through
// the orderly exit, which leaves the file as the refusal found it: held by
// another process, or left by an unclean stop that no journal mends (the
// check has logged why).
void lockDataDirectoryOrExit() {
    if (const std::optional<std::string> refusal = describeFailure([] { lockDataDirectory(false); })) {
        std::cerr << "cannot use the data directory " << storageGlobalParams.dbpath << ": " << *refusal
                  << std::endl;
        dbexit(kExitLockFileNotTaken);
    }
}

// Opens the data directory as a data server does (lock file, file
// allocator, journal replay and journal thread), reads the authorization
// data and starts accepting; answers the port it listens on. A failure
// throws or has ended the process.
unsigned openAndListen(const TestServerOptions& args, AuthorizationManager* manager) {
    std::filesystem::create_directories(args.dbpath);
    Client::initThread("testserver");
    lockDataDirectoryOrExit();
    FileAllocator::get()->start();
    startJournalingOrExit();
    // Repairs what an unclean stop left in the index catalogs before any
    // connection is served (a replica set reads its oplog only after it),
    // so that no pass outlives the server.
    indexRebuilder.go();
    waitForIndexRebuild();
    const Status authorizationReady = manager->initialize();
    if (!authorizationReady.isOK()) {
        std::cerr << "authorization data could not be read: " << authorizationReady.toString() << std::endl;
        dbexit(1);
    }

    auto* listener = new TestServerListener(args.port);
    listener->openListeningSockets();
    if (!listener->setupSocketsSuccessful()) {
        std::cerr << "couldn't listen on port " << args.port << std::endl;
        dbexit(1);
    }
    const unsigned port = listener->boundAddresses().front().getPort();
    // The port this server answers on, as "localhost:<port>" names it.
    serverGlobalParams.port = static_cast<int>(port);
    platform::startThread([listener] { listener->runAcceptLoop(); }).detach();
    return port;
}

// How often the server looks whether the process that started it is gone.
constexpr long long kParentCheckMillis = 200;

// Watches, on a thread of its own, for the parent the server started under
// to end, and then asks the server to end in order.
void endWithTheParent() {
    const long parent = platform::parentProcessId();
    platform::startThread([parent] {
        while (platform::parentProcessId() == parent)
            sleepmillis(kParentCheckMillis);
        std::cerr << "the process that started this server has ended; ending" << std::endl;
        platform::requestOwnTermination();
    }).detach();
}

// The flags, parsed before the initializer graph runs, and how applying
// them in its option-storage step went.
const TestServerOptions* startupFlags = nullptr;
Status startupFlagsApplied = Status::OK();

// The exit code of a wrong flag, after the line that names it.
int refuseFlag(const Status& refusal) {
    std::cerr << refusal.reason() << "\n" << kTestServerUsage << std::endl;
    return kExitBadOptionValue;
}

int runServer(int argc, char** argv) {
    StatusWith<TestServerOptions> parsed = parseTestServerOptions(std::vector<std::string>(argv, argv + argc));
    if (!parsed.isOK())
        return refuseFlag(parsed.getStatus());
    const TestServerOptions& args = parsed.getValue();
    startupFlags = &args;
    platform::blockTerminationSignals();
    endWithTheParent();

    auto* manager = new AuthorizationManager(std::make_unique<AuthzManagerExternalStateTelvod>());
    manager->setAuthEnabled(args.auth);
    setGlobalAuthorizationManager(manager);
    // The server's own arguments are parsed above; the graph gets only the
    // program name, so that the registrations (built-in roles, the internal
    // user, server parameters) exist before a connection is served.
    const Status initialized = runGlobalInitializers({"telvo_test_server"}, {});
    if (!initialized.isOK()) {
        std::cerr << "Failed global initialization: " << initialized.toString() << std::endl;
        return 1;
    }
    if (!startupFlagsApplied.isOK())
        return refuseFlag(startupFlagsApplied);
    const Status keyFileReady = setUpTestServerKeyFile();
    if (!keyFileReady.isOK())
        return refuseFlag(keyFileReady);
    if (args.scripting) {
        if (const std::optional<std::string> failure = describeFailure([] { ScriptEngine::setup(); })) {
            std::cerr << "the script engine could not be set up: " << *failure << std::endl;
            return 1;
        }
    }
    unsigned port = 0;
    if (const std::optional<std::string> failure = describeFailure([&] {
            port = openAndListen(args, manager);
            startReplication();
        })) {
        std::cerr << "start-up failed: " << *failure << std::endl;
        dbexit(1);
    }
    // One write for the whole line: the log's lines go to the same output
    // from other threads, and must not land between the number and its end.
    std::cout << ("listening on port " + std::to_string(port) + "\n") << std::flush;

    platform::waitForTerminationSignal();
    dbexit(0);
    return 0;
}

}  // namespace

// After the tool's own option storage, whose defaults (journaling off) it
// overrides; a refusal is kept for runServer to report as a wrong flag.
TELVO_INITIALIZER_GENERAL(TestServerOptions_Store,
                          TELVO_MAKE_STRING_VECTOR("TelvoAdminOptions_Store"),
                          TELVO_MAKE_STRING_VECTOR("EndStartupOptionStorage"))
(InitializerContext*) {
    if (startupFlags)
        startupFlagsApplied = applyTestServerOptions(*startupFlags);
    return Status::OK();
}

}  // namespace telvo

int main(int argc, char** argv) {
    return telvo::runServer(argc, argv);
}
