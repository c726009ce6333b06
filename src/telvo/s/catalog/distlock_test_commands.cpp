// The test-only commands of the distributed lock: "_testDistLockWithSyncCluster"
// (four threads of this process compete for one lock and check that none
// overlaps another), "_skewClockCommand" (sets the process-wide skew of
// jsTime) and "_testDistLockWithSkew" (many workers with skewed clocks, each
// its own holder, compete, re-enter, hang and take over).
//
// They exist only in a process started with enableTestCommands set, each
// built by its own start-up initializer. Even then they are no open door:
// the config servers they lock and skew come from the request, so each
// requires the cluster's internal action when authorization is on, bounds
// every number of its request before it starts anything, and runs one run
// at a time. A worker thread catches every exception: a failure other than
// the lock's own ends that worker and fails the run.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/s/catalog/distlock.h"

namespace telvo {
namespace {

// The bounds of the requests' numbers.
constexpr long long kMaxRunSeconds = 3600;
constexpr int kMaxWorkers = 64;
constexpr long long kMaxSkewMillis = 24LL * 60 * 60 * 1000;
constexpr int kMaxWorkerPauseMillis = 60 * 1000;
constexpr unsigned long long kMaxTakeoverMillis = 24ULL * 60 * 60 * 1000;

// A number field: a double, 32-bit or 64-bit integer read as a double;
// absent gives nothing; any other type is 13118.
std::optional<double> numberField(const BSONObj& cmdObj, const char* name) {
    const BSONElement e = cmdObj.getField(name);
    if (e.eoo())
        return std::nullopt;
    if (e.type() != NumberDouble && e.type() != NumberInt && e.type() != NumberLong)
        massertFailed(13118, "unexpected or missing type value in BSON object");
    return e.numberDouble();
}

// Truncated toward zero to 32 bits; outside that range (or not a number)
// the smallest int.
int toInt32(double value) {
    if (!(value >= -2147483648.0 && value < 2147483648.0))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

long long toInt64(double value) {
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

// Refuses value outside [low, high] with a message naming the field.
bool inRange(const char* field, long long value, long long low, long long high, std::string& errmsg) {
    if (value >= low && value <= high)
        return true;
    errmsg = std::string(field) + " must be between " + std::to_string(low) + " and " + std::to_string(high);
    return false;
}

// The config servers of a request's "host" (13111 unless a string).
ConnectionString hostsOf(const BSONObj& cmdObj) {
    return ConnectionString(cmdObj.getField("host").String(), ConnectionString::SYNC);
}

class DistLockTestCommand : public ClusterActionCommand {
public:
    explicit DistLockTestCommand(StringData name)
        : ClusterActionCommand(name, ActionType::internal, {.adminOnly = true}) {}
    bool slaveOk() const override {
        return false;
    }
    void help(std::ostream& help) const override {
        help << "should not be calling this directly" << '\n';
    }
};

// Holds a command's one-run-at-a-time flag for the length of a run.
class RunSlot {
public:
    explicit RunSlot(std::atomic<bool>& running) : _running(running), _held(!running.exchange(true)) {}
    ~RunSlot() {
        if (_held)
            _running.store(false);
    }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    bool held() const {
        return _held;
    }

private:
    std::atomic<bool>& _running;
    const bool _held;
};

class TestDistLockWithSync final : public DistLockTestCommand {
public:
    TestDistLockWithSync() : DistLockTestCommand("_testDistLockWithSyncCluster") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        Timer timer;
        const ConnectionString hosts = hostsOf(cmdObj);
        int secs = 10;
        const BSONElement secsElement = cmdObj.getField("secs");
        if (secsElement.type() == NumberDouble)
            secs = toInt32(secsElement.numberDouble());
        else if (secsElement.type() == NumberInt || secsElement.type() == NumberLong)
            secs = secsElement.numberInt();
        if (!inRange("secs", secs, 0, kMaxRunSeconds, errmsg))
            return false;
        RunSlot slot(_running);
        if (!slot.held()) {
            errmsg = "a run of _testDistLockWithSyncCluster is already in progress";
            return false;
        }

        DistributedLock lock(hosts, "testdistlockwithsync", 0, false);
        _lock = &lock;
        _count.store(0);
        _gotit.store(0);
        _errors.store(0);
        _workerFailures.store(0);
        _keepGoing.store(true);

        std::vector<platform::Thread> workers;
        for (int i = 0; i < kWorkers; ++i) {
            try {
                workers.push_back(platform::startThread([this] { lockContentionWorker(); }));
            } catch (const std::exception& e) {
                errmsg = std::string("could not start a worker: ") + e.what();
                _workerFailures.fetch_add(1);
                break;
            }
        }
        if (_workerFailures.load() == 0)
            sleepsecs(secs);
        _keepGoing.store(false);
        for (platform::Thread& worker : workers)
            worker.join();
        _lock = nullptr;

        result.append("count", static_cast<int>(_count.load()));
        result.append("gotit", _gotit.load());
        result.append("errors", _errors.load());
        result.append("timeMS", static_cast<int>(timer.millis()));
        if (_workerFailures.load() > 0 && errmsg.empty())
            errmsg = std::to_string(_workerFailures.load()) + " worker(s) failed";
        return _errors.load() == 0 && _workerFailures.load() == 0;
    }

private:
    static constexpr int kWorkers = 4;

    void lockContentionWorker() {
        while (_keepGoing.load()) {
            try {
                if (_lock->lock_try("test", false, nullptr, 0)) {
                    const unsigned before = _count.fetch_add(1) + 1;
                    sleepmillis(3);
                    const unsigned after = _count.load();
                    if (after != before) {
                        error() << " before: " << before << " after: " << after;
                        _errors.fetch_add(1);
                    }
                    _lock->unlock();
                }
            } catch (const LockException& e) {
                log() << "*** !Could not try distributed lock." << causedBy(e);
            } catch (const std::exception& e) {
                error() << "distributed lock test worker failed" << causedBy(e);
                _workerFailures.fetch_add(1);
                return;
            }
        }
    }

    std::atomic<bool> _running{false};
    DistributedLock* _lock = nullptr;
    std::atomic<unsigned> _count{0};
    std::atomic<int> _gotit{0};
    std::atomic<int> _errors{0};
    std::atomic<int> _workerFailures{0};
    std::atomic<bool> _keepGoing{false};
};

class SkewClockCommand final : public DistLockTestCommand {
public:
    SkewClockCommand() : DistLockTestCommand("_skewClockCommand") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&, bool) override {
        long long skew = 0;
        if (const std::optional<double> value = numberField(cmdObj, "skew"))
            skew = toInt64(*value);
        if (!inRange("skew", skew, -kMaxSkewMillis, kMaxSkewMillis, errmsg))
            return false;
        log() << "Adjusting jsTime() clock skew to " << skew;
        setJsTimeGlobalSkew(skew);
        log() << "JSTime adjusted, now is " << jsTime();
        return true;
    }
};

// The fields each skew worker reads, checked once before any starts.
struct SkewWorkerSettings {
    std::string lockName;
    int skewRange = 1;
    int threadWait = 30;
    int threadSleep = 30;
    unsigned long long takeoverMS = 0;
    int hangThreads = 0;
};

class TestDistLockWithSkew final : public DistLockTestCommand {
public:
    TestDistLockWithSkew() : DistLockTestCommand("_testDistLockWithSkew") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        Timer timer;
        const ConnectionString hosts = hostsOf(cmdObj);
        const std::optional<double> seedValue = numberField(cmdObj, "seed");
        const std::optional<double> threadsValue = numberField(cmdObj, "numThreads");
        const std::optional<double> waitValue = numberField(cmdObj, "wait");
        const unsigned seed = seedValue ? static_cast<unsigned>(toInt64(*seedValue)) : 0;
        const int numThreads = threadsValue ? toInt32(*threadsValue) : 4;
        const int wait = waitValue ? toInt32(*waitValue) : 10000;
        if (!inRange("numThreads", numThreads, std::numeric_limits<int>::min(), kMaxWorkers, errmsg) ||
            !inRange("wait", wait, 0, kMaxRunSeconds * 1000, errmsg))
            return false;
        SkewWorkerSettings settings;
        if (!readWorkerSettings(cmdObj, settings, errmsg))
            return false;
        std::vector<long long> skews;
        try {
            skews = skewValuesFromElement(cmdObj.getField("skewHosts"));
        } catch (const DBException& e) {
            errmsg = "Clocks could not be skewed." + causedBy(e);
            return false;
        }
        for (long long skew : skews) {
            if (!inRange("skewHosts", skew, -kMaxSkewMillis, kMaxSkewMillis, errmsg))
                return false;
        }
        if (skews.size() > hosts.getServers().size()) {
            errmsg = "skewHosts has " + std::to_string(skews.size()) + " values for " +
                std::to_string(hosts.getServers().size()) + " hosts";
            return false;
        }
        RunSlot slot(_running);
        if (!slot.held()) {
            errmsg = "a run of _testDistLockWithSkew is already in progress";
            return false;
        }

        log() << "Starting " << name << " with -\n"
              << "  seed: " << seed << "\n"
              << "  numThreads: " << numThreads << "\n"
              << "  total wait: " << wait << "\n"
              << "\n";

        try {
            skewHostClocks(hosts, cmdObj, skews);
        } catch (const DBException& e) {
            errmsg = "Clocks could not be skewed." + causedBy(e);
            return false;
        }

        _count.store(0);
        _keepGoing.store(1);
        std::vector<std::unique_ptr<BSONObjBuilder>> results;
        std::vector<platform::Thread> workers;
        bool startFailed = false;
        for (int i = 0; i < numThreads; ++i) {
            results.push_back(std::make_unique<BSONObjBuilder>(512));
            BSONObjBuilder* workerResult = results.back().get();
            try {
                workers.push_back(platform::startThread([this, hosts, i, seed, &settings, workerResult] {
                    skewTestWorker(hosts, static_cast<unsigned>(i), seed + static_cast<unsigned>(i), settings,
                                   *workerResult);
                }));
            } catch (const std::exception& e) {
                errmsg = std::string("could not start a worker: ") + e.what();
                results.pop_back();
                startFailed = true;
                break;
            }
        }
        if (!startFailed)
            sleepsecs(wait / 1000);
        _keepGoing.store(0);

        bool errors = startFailed;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            workers[i].join();
            if (!errors)
                errors = results[i]->obj().getField("errors").checkType(Bool).boolean();
        }

        result.append("count", static_cast<int>(_count.load()));
        result.append("errors", errors);
        result.append("timeMS", static_cast<int>(timer.millis()));
        return !errors;
    }

private:
    bool readWorkerSettings(const BSONObj& cmdObj, SkewWorkerSettings& settings, std::string& errmsg) const {
        const BSONElement lockName = cmdObj.getField("lockName");
        settings.lockName = lockName.eoo() ? name + "_lock" : lockName.String();
        if (const auto v = numberField(cmdObj, "skewRange"))
            settings.skewRange = toInt32(*v);
        if (const auto v = numberField(cmdObj, "threadWait"))
            settings.threadWait = toInt32(*v);
        if (const auto v = numberField(cmdObj, "threadSleep"))
            settings.threadSleep = toInt32(*v);
        if (const auto v = numberField(cmdObj, "hangThreads"))
            settings.hangThreads = toInt32(*v);
        long long takeover = 0;
        if (const auto v = numberField(cmdObj, "takeoverMS"))
            takeover = toInt64(*v);
        if (!inRange("skewRange", settings.skewRange, 0, kMaxSkewMillis, errmsg) ||
            !inRange("threadWait", settings.threadWait, std::numeric_limits<int>::min(), kMaxWorkerPauseMillis,
                     errmsg) ||
            !inRange("threadSleep", settings.threadSleep, std::numeric_limits<int>::min(), kMaxWorkerPauseMillis,
                     errmsg) ||
            !inRange("hangThreads", settings.hangThreads, 0, std::numeric_limits<int>::max(), errmsg) ||
            !inRange("takeoverMS", takeover, 0, static_cast<long long>(kMaxTakeoverMillis), errmsg))
            return false;
        settings.threadWait = std::max(settings.threadWait, 1);
        settings.threadSleep = std::max(settings.threadSleep, 1);
        settings.takeoverMS = static_cast<unsigned long long>(takeover);
        return true;
    }

    static std::vector<long long> skewValuesFromElement(const BSONElement& e) {
        std::vector<long long> skews;
        if (e.type() == NumberDouble || e.type() == NumberInt || e.type() == NumberLong) {
            skews.push_back(toInt64(e.numberDouble()));
        } else if (e.type() == Array) {
            for (BSONObjIterator it(e.embeddedObject()); it.hasMore();) {
                const BSONElement value = it.next();
                if (value.type() != NumberDouble && value.type() != NumberInt && value.type() != NumberLong)
                    massertFailed(13118, "unexpected or missing type value in BSON object");
                skews.push_back(toInt64(value.numberDouble()));
            }
        }
        return skews;
    }

    static void skewHostClocks(const ConnectionString& hosts, const BSONObj& cmdObj,
                               const std::vector<long long>& skews) {
        if (cmdObj.getField("skewHosts").eoo()) {
            LOG(1) << "No host clocks to skew.";
            return;
        }
        LOG(1) << "Skewing clocks of hosts " << hosts.toString();
        const std::vector<HostAndPort> servers = hosts.getServers();
        for (std::size_t k = 0; k < skews.size(); ++k) {
            const ConnectionString server(servers[k]);
            ScopedDbConnection conn(server.toString());
            BSONObj reply;
            const bool ok = conn->runCommand(
                "admin", BSONObjBuilder().append("_skewClockCommand", 1).append("skew", skews[k]).obj(), reply);
            if (!ok) {
                conn.done();
                uassertFailed(13678, "Could not communicate with server " + server.toString() + " in cluster " +
                                         hosts.toString() + " to change skew by " + std::to_string(skews[k]));
            }
            LOG(2) << " Skewed host " << server.toString() << " clock by " << skews[k];
            conn.done();
        }
    }

    void skewTestWorker(const ConnectionString& hosts, unsigned i, unsigned seed, const SkewWorkerSettings& settings,
                        BSONObjBuilder& result) {
        setThreadName("thread-" + std::to_string(i));
        bool errors = false;
        int skew = 0;
        try {
            boost::random::mt19937 generator(seed);
            boost::random::uniform_int_distribution<int> skewDraw(0, settings.skewRange);
            boost::random::uniform_int_distribution<int> holdDraw(1, settings.threadWait);
            boost::random::uniform_int_distribution<int> renewDraw(0, 3);
            boost::random::uniform_int_distribution<int> pauseDraw(1, settings.threadSleep);

            if (i == 0)
                skew = -(settings.skewRange / 2);
            else if (i == 1)
                skew = settings.skewRange / 2;
            else
                skew = skewDraw(generator) - settings.skewRange / 2;
            setJsTimeThreadSkew(skew);
            log() << "Initializing lock with skew of " << skew << " for thread " << i;
            auto myLock = std::make_unique<DistributedLock>(hosts, settings.lockName, settings.takeoverMS, true);
            log() << "Skewed time " << jsTime() << "  for thread " << i << "\n"
                  << "  max wait (with lock: " << settings.threadWait << ", after lock: " << settings.threadSleep
                  << ")\n"
                  << "  takeover in " << settings.takeoverMS << "(ms remote)\n";

            BSONObj lockObj;
            while (_keepGoing.load()) {
                try {
                    if (myLock->lock_try("Testing distributed lock with skew.", false, &lockObj, 0)) {
                        const BSONElement ts = lockObj.getField("ts");
                        log() << "**** Locked for thread " << i << " with ts " << ts.toString();
                        if (_count.load() % 2 == 1 && !myLock->lock_try("Testing lock re-entry.", true)) {
                            errors = true;
                            log() << "**** !Could not re-enter lock already held";
                            break;
                        }
                        if (_count.load() % 3 == 1 && myLock->lock_try("Testing lock non-re-entry.", false)) {
                            errors = true;
                            log() << "**** !Invalid lock re-entry";
                            break;
                        }
                        const unsigned before = _count.fetch_add(1) + 1;
                        const int hold = holdDraw(generator);
                        sleepmillis(hold);
                        if (_count.load() != before) {
                            errors = true;
                            log() << "**** !Bad increment while sleeping with lock for: " << hold << "ms";
                            break;
                        }
                        if (settings.hangThreads == 0 || i % static_cast<unsigned>(settings.hangThreads) != 0) {
                            log() << "**** Unlocking for thread " << i << " with ts " << ts.toString();
                            myLock->unlock(&lockObj);
                        } else {
                            log() << "**** Not unlocking for thread " << i;
                            verify(DistributedLock::killPinger(*myLock));
                            break;
                        }
                    }
                } catch (const LockException& e) {
                    log() << "*** !Could not try distributed lock." << causedBy(e);
                    break;
                }
                if (renewDraw(generator) > 1)
                    myLock = std::make_unique<DistributedLock>(hosts, settings.lockName, settings.takeoverMS, true);
                sleepmillis(pauseDraw(generator));
            }
        } catch (const std::exception& e) {
            error() << "distributed lock skew test worker " << i << " failed" << causedBy(e);
            errors = true;
        }
        result.append("errors", errors);
        result.append("skew", skew);
        result.append("takeover", static_cast<long long>(settings.takeoverMS));
        result.append("localTimeout", settings.takeoverMS != 0);
    }

    std::atomic<bool> _running{false};
    std::atomic<unsigned> _count{0};
    std::atomic<int> _keepGoing{0};
};

}  // namespace

TELVO_INITIALIZER(RegisterDistLockWithSyncCmd)(InitializerContext*) {
    if (enableTestCommands)
        new TestDistLockWithSync();
    return Status::OK();
}

TELVO_INITIALIZER(RegisterSkewClockCmd)(InitializerContext*) {
    if (enableTestCommands)
        new SkewClockCommand();
    return Status::OK();
}

TELVO_INITIALIZER(RegisterDistLockWithSkewCmd)(InitializerContext*) {
    if (enableTestCommands)
        new TestDistLockWithSkew();
    return Status::OK();
}

}  // namespace telvo
