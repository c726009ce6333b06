// Challenge-response authentication: a getnonce plus authenticate round trip
// through the in-process client and the command dispatcher (the client
// computing its password digest and key, the command its expected key,
// the user read from the manager's cache and added to the session), beside
// computing the same three MD5 digests directly. The ratio is the cost of
// the exchange's two commands over its arithmetic.
//
// The authenticate command writes one log line per attempt, as a server
// does, so the round trip includes it: run the program with standard error
// sent to /dev/null to leave the terminal out of the figure.
//
// Over loopback, against a test server started with --auth: a new
// connection, getnonce and authenticate, and its close (the server's accept,
// its thread for the connection and its log lines included), beside the
// bare limit of the same traffic: a connect to a listening socket whose
// accepting thread answers on the accepted descriptor itself, two round
// trips of the exchange's sizes, and the close.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_loopback.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/constant_time_equals.h"
#include "telvo/foundation/md5.h"
#include "bench_test_server.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/platform/thread.h"

namespace telvo {
namespace {

constexpr const char* kAuthBenchUser = "benchuser";
constexpr const char* kAuthBenchPassword = "bench-password";
constexpr const char* kAuthBenchDb = "authbench";

// The user, stored once in the process's in-memory authorization store.
void ensureAuthBenchUser() {
    static const bool stored = [] {
        ensureBenchInitializers();
        AuthorizationManager& manager = benchAuthorizationManager();
        uassertStatusOK(manager.getExternalState()->insert(
            authz::versionNs, fromjson("{_id: 'authSchema', currentVersion: 3}"), BSONObj()));
        BSONObjBuilder user;
        user.append("_id", std::string(kAuthBenchDb) + "." + kAuthBenchUser);
        user.append("user", kAuthBenchUser);
        user.append("db", kAuthBenchDb);
        BSONObjBuilder credentials(user.subobjStart("credentials"));
        credentials.append("TELVODB-CR", passwordDigest(kAuthBenchUser, kAuthBenchPassword));
        credentials.done();
        user.appendArray("roles", BSONObj());
        uassertStatusOK(manager.insertUserDocument(user.obj(), BSONObj()));
        return true;
    }();
    (void)stored;
}

void BM_AuthenticateGetNonceRoundTrip(benchmark::State& state) {
    BenchClient client("authnbench");
    UsingDataDirectory directory;
    ensureAuthBenchUser();
    DBDirectClient direct(DirectPrivilege::kSession);
    const BSONObj getNonce = BSONObjBuilder().append("getnonce", 1).obj();
    for (auto _ : state) {
        BSONObj nonceReply;
        massert(0, "getnonce failed", direct.runCommand(kAuthBenchDb, getNonce, nonceReply));
        const std::string nonce = nonceReply.getField("nonce").str();
        const std::string digest = passwordDigest(kAuthBenchUser, kAuthBenchPassword);
        BSONObjBuilder request;
        request.append("authenticate", 1);
        request.append("user", kAuthBenchUser);
        request.append("nonce", nonce);
        request.append("key", md5HexOfParts({nonce, kAuthBenchUser, digest}));
        BSONObj reply;
        const bool ok = direct.runCommand(kAuthBenchDb, request.obj(), reply);
        massert(0, "authenticate failed: " + reply.toString(), ok);
        benchmark::DoNotOptimize(reply.objsize());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateGetNonceRoundTrip);

// The client's password digest and key and the server's expected key, and
// their comparison, with a nonce text of the same length.
void BM_AuthenticateDigestsDirect(benchmark::State& state) {
    const std::string nonce = "2b07e4c0a0cbc9a5";
    for (auto _ : state) {
        const std::string digest = passwordDigest(kAuthBenchUser, kAuthBenchPassword);
        const std::string key = md5HexOfParts({nonce, kAuthBenchUser, digest});
        const std::string expected = md5HexOfParts({nonce, kAuthBenchUser, digest});
        const bool equal = constantTimeEquals(expected, key);
        benchmark::DoNotOptimize(equal);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateDigestsDirect);

// A test server with --auth over a data directory of its own, holding the
// one user of the localhost exception, "benchuser" of "admin"; port 0 when it
// could not be started or the user not made.
class AuthenticatingServer {
public:
    AuthenticatingServer() : _server(benchDirectory() / "authentication_bench", {"--auth"}) {
        if (_server.port() != 0 && createUser())
            _port = _server.port();
    }

    int port() const {
        return _port;
    }

private:
    bool createUser() {
        DBClientConnection connection(false, nullptr, 60.0);
        std::string errmsg;
        if (!connection.connect(HostAndPort("127.0.0.1", _server.port()), errmsg))
            return false;
        BSONObj reply;
        return connection.runCommand(
            "admin",
            BSONObjBuilder().append("createUser", kAuthBenchUser).append("pwd", kAuthBenchPassword).appendArray("roles", BSONObj()).obj(),
            reply);
    }

    BenchTestServer _server;
    int _port = 0;
};

void BM_AuthenticateConnectOverLoopback(benchmark::State& state) {
    AuthenticatingServer server;
    if (server.port() == 0) {
        state.SkipWithError("no authenticating test server");
        return;
    }
    const HostAndPort host("127.0.0.1", server.port());
    for (auto _ : state) {
        DBClientConnection connection(false, nullptr, 60.0);
        std::string errmsg;
        if (!connection.connect(host, errmsg) ||
            !connection.auth("admin", kAuthBenchUser, kAuthBenchPassword, errmsg)) {
            state.SkipWithError(("connect and authenticate failed: " + errmsg).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateConnectOverLoopback)->UseRealTime();

// The request and reply sizes of getnonce and authenticate.
constexpr int kLoopbackExchangeBytes[2][2] = {{80, 120}, {190, 150}};

void BM_BareConnectAndTwoRoundTrips(benchmark::State& state) {
    const int listening = listenOverLoopback();
    if (listening < 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    platform::listenSocket(listening, 128);
    const SockAddr farEnd("127.0.0.1", static_cast<int>(getLocalAddrForBoundSocketFd(listening).getPort()));
    platform::Thread accepting = platform::startThread([listening] {
        char buffer[256];
        while (true) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            const int accepted = platform::acceptSocket(listening, &peer, &peerLength);
            if (accepted < 0)
                return;
            for (const auto& exchange : kLoopbackExchangeBytes) {
                if (!recvAll(accepted, buffer, exchange[0]) || !sendAll(accepted, buffer, exchange[1]))
                    break;
            }
            // A connection without traffic is the end of the run.
            const bool last = platform::recvSome(accepted, buffer, 1) > 0;
            platform::closeSocket(accepted);
            if (last)
                return;
        }
    });
    char buffer[256] = {};
    for (auto _ : state) {
        const int fd = platform::createSocket(AF_INET);
        bool ok = fd >= 0 && platform::startConnect(fd, farEnd.raw(), farEnd.addressSize) !=
                platform::ConnectStart::failed;
        if (ok)
            ok = platform::waitForConnect(fd, 5000) == platform::ConnectOutcome::connected;
        for (const auto& exchange : kLoopbackExchangeBytes)
            ok = ok && sendAll(fd, buffer, exchange[0]) && recvAll(fd, buffer, exchange[1]);
        if (fd >= 0)
            platform::closeSocket(fd);
        if (!ok) {
            state.SkipWithError("bare exchange failed");
            break;
        }
    }
    // The last connection says the run is over with one byte.
    const int fd = platform::createSocket(AF_INET);
    if (fd >= 0 && platform::startConnect(fd, farEnd.raw(), farEnd.addressSize) != platform::ConnectStart::failed &&
        platform::waitForConnect(fd, 5000) == platform::ConnectOutcome::connected) {
        std::vector<char> bytes(kLoopbackExchangeBytes[0][0] + kLoopbackExchangeBytes[1][0] + 1, 0);
        sendAll(fd, bytes.data(), static_cast<int>(bytes.size()));
    }
    platform::shutdownSocket(listening);
    platform::closeSocket(listening);
    accepting.join();
    if (fd >= 0)
        platform::closeSocket(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareConnectAndTwoRoundTrips)->UseRealTime();

}  // namespace
}  // namespace telvo
