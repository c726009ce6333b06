// The data path of replica sets of telvo_test_server children on loopback.
//
// On a three-member set: one insert acknowledged by a majority, with and
// without the primary's journal, beside the same insert acknowledged by the
// primary alone (a round trip), by the primary's journal (a round trip and a
// commit; its anchor is BM_DirectWriteFdatasync8KB) and a bare ping round
// trip to the primary; batches of inserts the primary has applied beside the
// same batches a majority and every member have applied;
// and 20,000 inserts over 1 or 8 collections until the primary has applied
// them beside until a secondary has ("w: 2"), at each "replIndexPrefetch"
// mode of the secondaries: the time a secondary needs to catch up with its
// primary's writes.
//
// On a one-member set holding 1,000,000 documents {_id, k, x: 80-byte text}
// indexed on _id and k (TELVO_BENCH_INITIAL_SYNC_DOCS sets another count):
// a new member, added by reconfiguration, until it reports SECONDARY, beside
// copydb of the same database from the same member into a fresh standalone
// test server. Each iteration starts a new member or server, outside the
// timing, and ends it afterwards; the copy it made is checked.
//
// A set is started once per process, on the first benchmark that needs it
// (an election takes half a minute), and its children are ended and reaped
// when the process exits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_directory.h"
#include "bench_indexed_documents.h"
#include "bench_initializers.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "bench_test_server.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Whether condition holds within the limit, asked every poll.
template <typename Condition>
bool within(Condition condition, std::chrono::seconds limit = kDataBenchWait,
            std::chrono::milliseconds poll = 100ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

std::vector<std::string> memberOf(const std::string& replSet) {
    return {"--replSet", replSet, "--oplogSize", "64"};
}

std::unique_ptr<DBClientConnection> dataBenchConnect(int port) {
    auto connection = std::make_unique<DBClientConnection>(false, nullptr, 600.0);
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

int memberState(int port) {
    return dataBenchCommand(port, fromjson("{replSetGetStatus: 1}")).getField("myState").numberInt();
}

// A set: started, initiated and with a primary and the other members
// SECONDARY, or a reason why not.
class DataBenchSet {
public:
    DataBenchSet(const std::string& name, int memberCount)
        : _name(name), _dir(benchDirectory() / ("replica_set_" + name)) {
        std::filesystem::remove_all(_dir);
        for (int i = 0; i < memberCount; ++i) {
            const std::string replSet = i == 0 ? name : name + "/" + _members[0]->host();
            const std::filesystem::path memberDir = _dir / ("member" + std::to_string(i));
            _members.push_back(std::make_unique<BenchTestServer>(memberDir, memberOf(replSet), kDataBenchWait));
            if (_members.back()->port() == 0) {
                _failure = "member " + std::to_string(i) + " did not listen";
                return;
            }
        }
        BSONObjBuilder config;
        config.append("_id", name);
        BSONArrayBuilder members(config.subarrayStart("members"));
        for (int i = 0; i < memberCount; ++i)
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
            _failure = "no primary with every other member secondary";
    }

    const std::string& name() const {
        return _name;
    }
    const std::filesystem::path& directory() const {
        return _dir;
    }
    const std::string& failure() const {
        return _failure;
    }
    int primaryPort() const {
        return _members[_primary]->port();
    }
    std::string primaryHost() const {
        return _members[_primary]->host();
    }
    // The ports of the members other than the primary.
    std::vector<int> secondaryPorts() const {
        std::vector<int> ports;
        for (std::size_t i = 0; i < _members.size(); ++i) {
            if (i != _primary)
                ports.push_back(_members[i]->port());
        }
        return ports;
    }

private:
    // Whether one member is PRIMARY and the others SECONDARY.
    bool settled() {
        int primaries = 0;
        for (std::size_t i = 0; i < _members.size(); ++i) {
            const int state = memberState(_members[i]->port());
            if (state == 1) {
                _primary = i;
                ++primaries;
            } else if (state != 2) {
                return false;
            }
        }
        return primaries == 1;
    }

    const std::string _name;
    const std::filesystem::path _dir;
    std::vector<std::unique_ptr<BenchTestServer>> _members;
    std::size_t _primary = 0;
    std::string _failure;
};

DataBenchSet& dataBenchSet() {
    static DataBenchSet set(kDataBenchSet, kDataBenchMembers);
    return set;
}

// A connection to the set's primary, or none with the benchmark skipped.
std::unique_ptr<DBClientConnection> dataBenchPrimary(benchmark::State& state, DataBenchSet& set) {
    ensureBenchInitializers();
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
    const auto connection = dataBenchPrimary(state, dataBenchSet());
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
BENCHMARK_CAPTURE(BM_ReplSetInsert, AcknowledgedByAMajorityWithoutTheJournal, "{w: 'majority', wtimeout: 60000}", 1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, RoundTripAcknowledgedByThePrimary, "{w: 1}", 1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, RoundTripAcknowledgedByThePrimarysJournal, "{w: 1, j: true}", 1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, BatchAppliedByEveryMember, "{w: 3, wtimeout: 60000}", kDataBenchBatch)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, BatchAcknowledgedByAMajority, "{w: 'majority', wtimeout: 60000}",
                  kDataBenchBatch)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplSetInsert, BatchAppliedByThePrimary, "{w: 1}", kDataBenchBatch)->UseRealTime();

// A ping to the primary over the connection the inserts use: the bare round
// trip under every acknowledged insert.
void BM_ReplSetPrimaryPingRoundTrip(benchmark::State& state) {
    const auto connection = dataBenchPrimary(state, dataBenchSet());
    if (!connection)
        return;
    const BSONObj ping = BSONObjBuilder().append("ping", 1).obj();
    for (auto _ : state) {
        BSONObj reply;
        if (!connection->runCommand("admin", ping, reply)) {
            state.SkipWithError(("the ping failed: " + reply.toString()).c_str());
            break;
        }
        benchmark::DoNotOptimize(reply.objsize());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplSetPrimaryPingRoundTrip)->UseRealTime();

// ---- A secondary catching up with its primary's inserts.

constexpr int kCatchUpDocuments = 20000;
// The documents go in messages of this many, each to one collection, the
// messages dealt round-robin over the collections.
constexpr int kCatchUpMessage = 250;
constexpr int kCatchUpKeyModulus = 20011;
constexpr const char* kCatchUpDb = "catchup";

std::string catchUpNs(int collection) {
    return std::string(kCatchUpDb) + ".c" + std::to_string(collection);
}

// Sets "replIndexPrefetch" on every secondary of the set; false (the
// benchmark skipped) when one refuses it.
bool setSecondariesPrefetch(benchmark::State& state, const DataBenchSet& set, const char* mode) {
    for (const int port : set.secondaryPorts()) {
        const BSONObj reply =
            dataBenchCommand(port, BSONObjBuilder().append("setParameter", 1).append("replIndexPrefetch", mode).obj());
        if (!reply.getField("ok").trueValue()) {
            state.SkipWithError(("replIndexPrefetch refused: " + reply.toString()).c_str());
            return false;
        }
    }
    return true;
}

// Per iteration: the collections emptied and indexed on k, on every member,
// outside the timing; then 20,000 inserts, timed until a secondary has
// applied the last ("w: 2"). The counter primary_seconds is the time until
// the primary had applied them ("w: 1"), behind_primary the ratio of the
// two times.
void BM_ReplSetSecondaryCatchUp(benchmark::State& state, const char* prefetchMode) {
    DataBenchSet& set = dataBenchSet();
    const auto connection = dataBenchPrimary(state, set);
    if (!connection || !setSecondariesPrefetch(state, set, prefetchMode))
        return;
    const int collections = static_cast<int>(state.range(0));
    std::vector<std::vector<BSONObj>> messages;
    for (int first = 0; first < kCatchUpDocuments; first += kCatchUpMessage) {
        messages.emplace_back();
        for (int i = first; i < first + kCatchUpMessage; ++i)
            messages.back().push_back(indexedDocument(i, kCatchUpKeyModulus));
    }
    const BSONObj everyMember = fromjson("{w: 3, wtimeout: 120000}");
    const BSONObj primaryAlone = fromjson("{w: 1}");
    const BSONObj aSecondary = fromjson("{w: 2, wtimeout: 120000}");
    double primarySeconds = 0;
    double secondarySeconds = 0;
    for (auto _ : state) {
        for (int c = 0; c < 8; ++c)
            connection->dropCollection(catchUpNs(c));
        connection->resetIndexCache();
        for (int c = 0; c < collections; ++c)
            connection->ensureIndex(catchUpNs(c), fromjson("{k: 1}"));
        if (!dataBenchAcknowledged(state, *connection, everyMember))
            break;
        const auto started = Clock::now();
        for (std::size_t m = 0; m < messages.size(); ++m)
            connection->insert(catchUpNs(static_cast<int>(m % static_cast<std::size_t>(collections))), messages[m]);
        if (!dataBenchAcknowledged(state, *connection, primaryAlone))
            break;
        const auto primaryDone = Clock::now();
        if (!dataBenchAcknowledged(state, *connection, aSecondary))
            break;
        const auto secondaryDone = Clock::now();
        primarySeconds += secondsBetween(started, primaryDone);
        secondarySeconds += secondsBetween(started, secondaryDone);
        state.SetIterationTime(secondsBetween(started, secondaryDone));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["primary_seconds"] = iterations > 0 ? primarySeconds / iterations : 0;
    state.counters["behind_primary"] = primarySeconds > 0 ? secondarySeconds / primarySeconds : 0;
    state.SetItemsProcessed(state.iterations() * kCatchUpDocuments);
}
// Each prefetch mode over one collection and over eight.
void catchUpOverOneAndEightCollections(benchmark::internal::Benchmark* registered) {
    registered->ArgName("collections")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_ReplSetSecondaryCatchUp, PrefetchNone, "none")->Apply(catchUpOverOneAndEightCollections);
BENCHMARK_CAPTURE(BM_ReplSetSecondaryCatchUp, PrefetchIdOnly, "_id_only")->Apply(catchUpOverOneAndEightCollections);
BENCHMARK_CAPTURE(BM_ReplSetSecondaryCatchUp, PrefetchAll, "all")->Apply(catchUpOverOneAndEightCollections);

// ---- Initial sync beside copydb.

constexpr int kSyncDefaultDocuments = 1000000;
constexpr const char* kSyncDb = "syncbench";
constexpr const char* kSyncNs = "syncbench.c";
constexpr int kSyncFillMessage = 1000;
constexpr int kSyncKeyModulus = 1000003;
// A copy of the largest count ends well within this.
constexpr std::chrono::seconds kSyncWait = 3600s;

int syncDocumentCount() {
    const char* const text = std::getenv("TELVO_BENCH_INITIAL_SYNC_DOCS");
    const int count = text ? std::atoi(text) : 0;
    return count > 0 ? count : kSyncDefaultDocuments;
}

// The one-member set the copies read from, filled once per process with
// the documents (the index on k made first), or a reason why not.
class SyncSource {
public:
    SyncSource() : set("benchsync", 1), documents(syncDocumentCount()) {
        if (!set.failure().empty()) {
            failure = set.failure();
            return;
        }
        auto connection = dataBenchConnect(set.primaryPort());
        if (!connection || !connection->ensureIndex(kSyncNs, fromjson("{k: 1}"))) {
            failure = "the source refused the index on k";
            return;
        }
        std::vector<BSONObj> message;
        for (int i = 0; i < documents; ++i) {
            message.push_back(indexedDocument(i, kSyncKeyModulus));
            if (static_cast<int>(message.size()) == kSyncFillMessage || i == documents - 1) {
                connection->insert(kSyncNs, message);
                message.clear();
            }
        }
        BSONObj reply;
        connection->runCommand(kSyncDb, fromjson("{getLastError: 1, w: 1}"), reply);
        const unsigned long long held = connection->count(kSyncNs);
        if (reply.getField("err").type() != Null || held != static_cast<unsigned long long>(documents))
            failure = "the source lacks documents: " + reply.toString();
    }

    // Replaces the set's configuration by one of version configVersion with
    // the primary and, when there is one, joiner as a member of _id joinerId
    // that neither votes nor can be elected (the set's majority stays the
    // primary alone); true once the primary has it and is still primary.
    bool reconfigure(const BenchTestServer* joiner, int joinerId) {
        ++configVersion;
        BSONObjBuilder config;
        config.append("_id", set.name());
        config.append("version", configVersion);
        BSONArrayBuilder members(config.subarrayStart("members"));
        members.append(BSONObjBuilder().append("_id", 0).append("host", set.primaryHost()).obj());
        if (joiner) {
            members.append(BSONObjBuilder()
                               .append("_id", joinerId)
                               .append("host", joiner->host())
                               .append("priority", 0)
                               .append("votes", 0)
                               .obj());
        }
        members.done();
        // The reconfiguration closes the primary's connections, and may
        // close the one it was asked on before the reply.
        (void)dataBenchCommand(set.primaryPort(), BSONObjBuilder().append("replSetReconfig", config.obj()).obj());
        return within([&] {
            const BSONObj isMaster = dataBenchCommand(set.primaryPort(), fromjson("{isMaster: 1}"));
            return isMaster.getField("setVersion").numberInt() == configVersion &&
                isMaster.getField("ismaster").trueValue();
        });
    }

    DataBenchSet set;
    const int documents;
    std::string failure;
    int configVersion = 1;
};

SyncSource* syncSource(benchmark::State& state) {
    ensureBenchInitializers();
    static SyncSource source;
    if (!source.failure.empty()) {
        state.SkipWithError(source.failure.c_str());
        return nullptr;
    }
    return &source;
}

// Whether the server on port holds every document of the source and both
// indexes of the collection.
bool holdsTheCopy(int port, int documents) {
    auto connection = dataBenchConnect(port);
    if (!connection)
        return false;
    const unsigned long long indexes = connection->count(std::string(kSyncDb) + ".system.indexes",
                                                         fromjson("{ns: 'syncbench.c'}"), QueryOption_SlaveOk);
    return indexes == 2 && connection->count(kSyncNs, BSONObj(), QueryOption_SlaveOk) ==
        static_cast<unsigned long long>(documents);
}

// The steps of a member's initial sync, by the heartbeat message it shows
// during each.
enum class SyncStep { kOther, kDataCopy, kReplayAndIndexes, kDone };

SyncStep syncStepOf(const std::string& message) {
    const auto startsWith = [&](const char* prefix) { return message.rfind(prefix, 0) == 0; };
    if (message == "initial sync drop all databases" || message == "initial sync clone all databases" ||
        startsWith("initial sync cloning db: "))
        return SyncStep::kDataCopy;
    if (message == "initial sync data copy, starting syncup" || message == "initial sync building indexes" ||
        startsWith("initial sync cloning indexes for") || message == "initial sync finishing up")
        return SyncStep::kReplayAndIndexes;
    if (message == "initial sync done")
        return SyncStep::kDone;
    return SyncStep::kOther;
}

// When a joining member was first seen at each step of its initial sync,
// from its replSetGetStatus; a step too short to be seen takes the time of
// the next one seen.
class SyncSteps {
public:
    // Notes the member's state and own heartbeat message at now; whether it
    // is SECONDARY.
    bool note(const BSONObj& status, Clock::time_point now) {
        std::string message;
        const BSONElement members = status.getField("members");
        if (members.type() == Array) {
            for (const BSONElement& member : members.Array()) {
                if (member.type() == Object && member.Obj().getField("self").trueValue())
                    message = member.Obj().getField("infoMessage").str();
            }
        }
        const int state = status.getField("myState").numberInt();
        SyncStep step = syncStepOf(message);
        // Past the copy the member is RECOVERING, then SECONDARY.
        if (_seen[index(SyncStep::kDataCopy)] && (state == 2 || state == 3))
            step = SyncStep::kDone;
        for (int i = index(SyncStep::kDataCopy); i <= index(step); ++i) {
            if (!_seen[i])
                _seen[i] = now;
        }
        return state == 2 && _seen[index(SyncStep::kDone)].has_value();
    }

    Clock::time_point at(SyncStep step) const {
        return *_seen[index(step)];
    }

private:
    static int index(SyncStep step) {
        return static_cast<int>(step);
    }

    std::optional<Clock::time_point> _seen[4];
};

// Per iteration: a new member started (outside the timing), then timed from
// the reconfiguration that adds it until it reports SECONDARY. Its state and
// heartbeat message are read every 20 ms, over one connection; the counters give, in seconds,
// the wait from the reconfiguration until its initial sync began to copy
// ("initial sync drop all databases"), the copy of the data (with the _id
// indexes), the replay of the source's oplog and the other index builds
// until "initial sync done", both together (the copy's own span, the
// figure beside copydb), and from then until SECONDARY. Afterwards the
// member is removed from the set and ended.
void BM_ReplSetInitialSync(benchmark::State& state) {
    SyncSource* const source = syncSource(state);
    if (!source)
        return;
    int joinerId = 0;
    double untilCopy = 0;
    double dataCopy = 0;
    double replayAndIndexes = 0;
    double untilSecondary = 0;
    for (auto _ : state) {
        ++joinerId;
        const BenchTestServer joiner(source->set.directory() / ("joiner" + std::to_string(joinerId)),
                                     memberOf(source->set.name()));
        if (joiner.port() == 0) {
            state.SkipWithError("the new member did not listen");
            break;
        }
        const auto started = Clock::now();
        if (!source->reconfigure(&joiner, joinerId)) {
            state.SkipWithError("the primary did not take the new member");
            break;
        }
        SyncSteps steps;
        const BSONObj getStatus = fromjson("{replSetGetStatus: 1}");
        std::unique_ptr<DBClientConnection> poll;
        const bool secondary = within(
            [&] {
                BSONObj status;
                try {
                    if (!poll)
                        poll = dataBenchConnect(joiner.port());
                    if (poll)
                        poll->runCommand("admin", getStatus, status);
                    if (poll && poll->isFailed())
                        poll.reset();
                } catch (const DBException&) {
                    poll.reset();
                }
                return steps.note(status, Clock::now());
            },
            kSyncWait, 20ms);
        const auto finished = Clock::now();
        if (!secondary || !holdsTheCopy(joiner.port(), source->documents)) {
            state.SkipWithError("the new member did not become a secondary holding the copy");
            break;
        }
        state.SetIterationTime(secondsBetween(started, finished));
        untilCopy += secondsBetween(started, steps.at(SyncStep::kDataCopy));
        dataCopy += secondsBetween(steps.at(SyncStep::kDataCopy), steps.at(SyncStep::kReplayAndIndexes));
        replayAndIndexes += secondsBetween(steps.at(SyncStep::kReplayAndIndexes), steps.at(SyncStep::kDone));
        untilSecondary += secondsBetween(steps.at(SyncStep::kDone), finished);
        if (!source->reconfigure(nullptr, 0)) {
            state.SkipWithError("the primary did not drop the new member");
            break;
        }
    }
    const double iterations = std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters["until_copy_s"] = untilCopy / iterations;
    state.counters["data_copy_s"] = dataCopy / iterations;
    state.counters["replay_and_indexes_s"] = replayAndIndexes / iterations;
    state.counters["copy_and_replay_s"] = (dataCopy + replayAndIndexes) / iterations;
    state.counters["until_secondary_s"] = untilSecondary / iterations;
    state.counters["documents"] = source->documents;
    state.SetItemsProcessed(state.iterations() * source->documents);
}
BENCHMARK(BM_ReplSetInitialSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Per iteration: a fresh standalone test server started (outside the
// timing), then copydb of the source's database from the primary into it,
// timed, the copy checked, and the server ended.
void BM_CopydbFromTheSyncSource(benchmark::State& state) {
    SyncSource* const source = syncSource(state);
    if (!source)
        return;
    int serverNumber = 0;
    const BSONObj copydb = BSONObjBuilder()
                               .append("copydb", 1)
                               .append("fromhost", source->set.primaryHost())
                               .append("fromdb", kSyncDb)
                               .append("todb", kSyncDb)
                               .obj();
    for (auto _ : state) {
        const BenchTestServer server(source->set.directory() / ("copy" + std::to_string(++serverNumber)), {});
        auto connection = server.port() != 0 ? dataBenchConnect(server.port()) : nullptr;
        if (!connection) {
            state.SkipWithError("the fresh server did not listen");
            break;
        }
        BSONObj reply;
        const auto started = Clock::now();
        connection->runCommand("admin", copydb, reply);
        const auto finished = Clock::now();
        if (!reply.getField("ok").trueValue() || !holdsTheCopy(server.port(), source->documents)) {
            state.SkipWithError(("copydb failed: " + reply.toString()).c_str());
            break;
        }
        state.SetIterationTime(secondsBetween(started, finished));
    }
    state.counters["documents"] = source->documents;
    state.SetItemsProcessed(state.iterations() * source->documents);
}
BENCHMARK(BM_CopydbFromTheSyncSource)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
