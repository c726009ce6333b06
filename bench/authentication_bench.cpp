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
#include <benchmark/benchmark.h>

#include <string>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/constant_time_equals.h"
#include "telvo/foundation/md5.h"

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

}  // namespace
}  // namespace telvo
