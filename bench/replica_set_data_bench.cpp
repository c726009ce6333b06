// The data path of a three-member replica set of telvo_test_server children
// on loopback: one insert acknowledged by a majority beside the same insert
// acknowledged by the primary alone (a round trip) and by the primary's
// journal (a round trip and a commit); and batches of inserts the primary has
// applied beside the same batches every member has applied, the rate of the
// secondaries' appliers.
//
// The set is started once per process, on the first benchmark that needs it
// (an election takes half a minute), and its children are ended and reaped
// when the process exits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/platform/child_process.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDataBenchSet = "benchdata";
constexpr const char* kDataBenchNs = "bench.replicated";
constexpr int kDataBenchMembers = 3;
constexpr int kDataBenchBatch = 1000;
// The set forms, and a member starts, well within this.
constexpr std::chrono::seconds kDataBenchWait = 120s;

std::string dataBenchFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One member: a child over a data directory of its own, whose port is read
// from the "listening on port " line of its output; 0 until it listens.
class DataBenchMember {
public:
    DataBenchMember(const std::filesystem::path& dir, const std::string& replSet)
        : _log(dir / "server.log"),
          _child(TELVO_TEST_SERVER_PATH,
                 {"telvo_test_server", "--port", "0", "--dbpath", makeDbpath(dir), "--replSet", replSet, "--oplogSize",
                  "64", "--noscripting"},
                 _log.string()) {
        const auto deadline = std::chrono::steady_clock::now() + kDataBenchWait;
        const std::string mark = "listening on port ";
        while (_child.started() && !_child.hasEnded() && std::chrono::steady_clock::now() < deadline) {
            const std::string text = dataBenchFileText(_log);
            const std::size_t at = text.find(mark);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                _port = std::stoi(text.substr(at + mark.size()));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    int port() const {
        return _port;
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(_port);
    }

private:
    static std::string makeDbpath(const std::filesystem::path& dir) {
        const std::filesystem::path dbpath = dir / "data";
        std::filesystem::create_directories(dbpath);
        return dbpath.string();
    }

    const std::filesystem::path _log;
    platform::BackgroundChild _child;
    int _port = 0;
};

std::unique_ptr<DBClientConnection> dataBenchConnect(int port) {
    auto connection = std::make_unique<DBClientConnection>(false, nullptr, 90.0);
    std::string errmsg;
    if (!connection->connect(HostAndPort("127.0.0.1", port), errmsg))
        return nullptr;
    return connection;
}

// The reply of command on member port, or an empty object when the member
// cannot be reached.
BSONObj dataBenchCommand(int port, const BSONObj& command) {
    BSONObj reply;
    try {
        if (auto connection = dataBenchConnect(port))
            connection->runCommand("admin", command, reply);
    } catch (const DBException&) {
        return BSONObj();
    }
    return reply.getOwned();
}

// The set: started, initiated and with a primary and two secondaries, or a
// reason why not.
class DataBenchSet {
public:
    DataBenchSet() {
        const std::filesystem::path dir = benchDirectory() / "replica_set_data";
        std::filesystem::remove_all(dir);
        for (int i = 0; i < kDataBenchMembers; ++i) {
            const std::string replSet = i == 0 ? kDataBenchSet : std::string(kDataBenchSet) + "/" + _members[0]->host();
            _members.push_back(std::make_unique<DataBenchMember>(dir / ("member" + std::to_string(i)), replSet));
            if (_members.back()->port() == 0) {
                _failure = "member " + std::to_string(i) + " did not listen";
                return;
            }
        }
        BSONObjBuilder config;
        config.append("_id", kDataBenchSet);
        BSONArrayBuilder members(config.subarrayStart("members"));
        for (int i = 0; i < kDataBenchMembers; ++i)
            members.append(BSONObjBuilder().append("_id", i).append("host", _members[i]->host()).obj());
        members.done();
        const BSONObj initiate = BSONObjBuilder().append("replSetInitiate", config.obj()).obj();
        BSONObj reply;
        const bool initiated = within([&] {
            reply = dataBenchCommand(_members[0]->port(), initiate);
            return !reply.isEmpty() &&
                reply.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
        });
        if (!initiated || !reply.getField("ok").trueValue()) {
            _failure = "replSetInitiate failed: " + reply.toString();
            return;
        }
        if (!within([&] { return settled(); }))
            _failure = "no primary with two secondaries";
    }

    const std::string& failure() const {
        return _failure;
    }
    int primaryPort() const {
        return _members[_primary]->port();
    }

private:
    template <typename Condition>
    static bool within(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + kDataBenchWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // Whether one member is PRIMARY and the others SECONDARY.
    bool settled() {
        int primaries = 0;
        for (int i = 0; i < kDataBenchMembers; ++i) {
            const int state = dataBenchCommand(_members[i]->port(), fromjson("{replSetGetStatus: 1}"))
                                  .getField("myState")
                                  .numberInt();
            if (state == 1) {
                _primary = i;
                ++primaries;
            } else if (state != 2) {
                return false;
            }
        }
        return primaries == 1;
    }

    std::vector<std::unique_ptr<DataBenchMember>> _members;
    int _primary = 0;
    std::string _failure;
};

DataBenchSet& dataBenchSet() {
    static DataBenchSet set;
    return set;
}

// A connection to the set's primary, or none with the benchmark skipped.
std::unique_ptr<DBClientConnection> dataBenchPrimary(benchmark::State& state) {
    ensureBenchInitializers();
    DataBenchSet& set = dataBenchSet();
    if (!set.failure().empty()) {
        state.SkipWithError(set.failure().c_str());
        return nullptr;
    }
    auto connection = dataBenchConnect(set.primaryPort());
    if (!connection)
        state.SkipWithError("no connection to the primary");
    return connection;
}

// Whether getLastError with writeConcern acknowledged the connection's
// inserts; the benchmark is skipped when not.
bool dataBenchAcknowledged(benchmark::State& state, DBClientConnection& connection, const BSONObj& writeConcern) {
    BSONObjBuilder command;
    command.append("getLastError", 1);
    command.appendElements(writeConcern);
    BSONObj reply;
    connection.runCommand("bench", command.obj(), reply);
    if (reply.getField("ok").trueValue() && reply.getField("err").type() == Null)
        return true;
    state.SkipWithError(("not acknowledged: " + reply.toString()).c_str());
    return false;
}

// Batches of batchSize inserts, one per iteration, each acknowledged once
// writeConcern holds for its last insert.
void BM_ReplSetInsert(benchmark::State& state, const char* writeConcern, int batchSize) {
    const auto connection = dataBenchPrimary(state);
    if (!connection)
        return;
    const BSONObj concern = fromjson(writeConcern);
    long long n = 0;
    std::vector<BSONObj> batch(static_cast<std::size_t>(batchSize));
    for (auto _ : state) {
        for (BSONObj& doc : batch)
            doc = BSONObjBuilder().append("n", n++).append("payload", "replicated by the set").obj();
        connection->insert(kDataBenchNs, batch);
        if (!dataBenchAcknowledged(state, *connection, concern))
            break;
    }
    state.SetItemsProcessed(state.iterations() * batchSize);
}

BENCHMARK_CAPTURE(BM_ReplSetInsert, AcknowledgedByAMajority, "{w: 'majority', j: true, wtimeout: 60000}", 1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, RoundTripAcknowledgedByThePrimary, "{w: 1}", 1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, RoundTripAcknowledgedByThePrimarysJournal, "{w: 1, j: true}", 1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, BatchAppliedByEveryMember, "{w: 3, wtimeout: 60000}", kDataBenchBatch)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, BatchAppliedByThePrimary, "{w: 1}", kDataBenchBatch)->UseRealTime();

}  // namespace
}  // namespace telvo
