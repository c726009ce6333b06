#include "telvo/scripting/bench_run.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/time_support.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine.h"

namespace telvo {
namespace {

// The runs between their construction and their stop, by id; not owned.
mutex activeRunsMutex("BenchRunActiveRuns");
std::map<OID, BenchRun*> activeRuns;

// The run of that id, looked up under the registry's mutex; null for none.
BenchRun* findActiveBenchRun(const OID& id) {
    mutex::Guard lk(activeRunsMutex);
    auto found = activeRuns.find(id);
    return found == activeRuns.end() ? nullptr : found->second;
}

// The id of a "benchFinish" argument: exactly 24 hexadecimal digits.
OID benchRunIdFromText(const std::string& s) {
    verify(s.size() == 24);
    Scope::validateObjectIdString(s);
    return OID(s);
}

BSONObj benchRunValue(const BSONObj& value) {
    BSONObjBuilder result;
    result.append("", value);
    return result.obj();
}

// One average latency field, when its kind ran at least once.
void appendBenchRunLatency(BSONObjBuilder* report, const char* field, const BenchRunLatencyCounter& counter) {
    if (counter.numEvents == 0)
        return;
    report->append(field, static_cast<double>(counter.totalTimeMicros) / static_cast<double>(counter.numEvents));
}

}  // namespace

BenchRun::BenchRun(std::unique_ptr<BenchRunSettings> settings)
    : _oid([] {
          OID id;
          id.init();
          return id;
      }()),
      _lifecycle(settings->parallel),
      _settings(std::move(settings)) {
    mutex::Guard lk(activeRunsMutex);
    activeRuns[_oid] = this;
}

BenchRun::~BenchRun() {
    // The workers' threads use the settings and the lifecycle: a run that was
    // started and never stopped lets them finish before those go away.
    if (!_workers.empty()) {
        _lifecycle.requestStop();
        _lifecycle.waitForState(BenchRunLifecycle::Finished);
    }
    mutex::Guard lk(activeRunsMutex);
    activeRuns.erase(_oid);
}

std::unique_ptr<BenchRun> BenchRun::create(const BSONObj& config) {
    return std::make_unique<BenchRun>(BenchRunSettings::create(config));
}

std::unique_ptr<DBClientBase> BenchRun::openAuthenticatedConnection(int code, const char* adminAccessText) const {
    std::unique_ptr<DBClientBase> conn = _settings->openConnection();
    if (!_settings->username.empty()) {
        std::string errmsg;
        uassert(code,
                "User " + _settings->username + " could not authenticate to admin db; admin db access is " +
                    adminAccessText + "required to use benchRun with auth enabled",
                conn->auth("admin", _settings->username, _settings->password, errmsg, true));
    }
    return conn;
}

BSONObj BenchRun::readServerStatus(int authCode, const char* adminAccessText) const {
    const std::unique_ptr<DBClientBase> conn = openAuthenticatedConnection(authCode, adminAccessText);
    BSONObj status;
    conn->simpleCommand("admin", &status, "serverStatus");
    return status.getOwned();
}

void BenchRun::start() {
    _before = readServerStatus(16704, "");
    for (int i = 0; i < _settings->parallel; ++i) {
        auto worker = std::make_unique<BenchRunWorker>(_settings.get(), &_lifecycle);
        worker->start();
        _workers.push_back(std::move(worker));
    }
    _lifecycle.waitForState(BenchRunLifecycle::Running);
}

void BenchRun::stop() {
    _lifecycle.requestStop();
    _lifecycle.waitForState(BenchRunLifecycle::Finished);
    _after = readServerStatus(16705, "still ");
    mutex::Guard lk(activeRunsMutex);
    activeRuns.erase(_oid);
}

void BenchRun::collectStatistics(BenchRunStatistics* stats) {
    _lifecycle.assertFinished();
    stats->reset();
    for (const auto& worker : _workers)
        stats->mergeFrom(worker->stats());
}

BSONObj BenchRun::finish(std::unique_ptr<BenchRun> run) {
    run->stop();
    BenchRunStatistics stats;
    run->collectStatistics(&stats);

    BSONObjBuilder report;
    if (stats.error) {
        report.append("err", 1);
        return report.obj();
    }
    report.append("note", "values per second");
    report.append("errCount", static_cast<long long>(stats.errCount));
    report.append("trapped", "error: not implemented");
    appendBenchRunLatency(&report, "findOneLatencyAverageMicros", stats.findOneCounter);
    appendBenchRunLatency(&report, "insertLatencyAverageMicros", stats.insertCounter);
    appendBenchRunLatency(&report, "deleteLatencyAverageMicros", stats.deleteCounter);
    appendBenchRunLatency(&report, "updateLatencyAverageMicros", stats.updateCounter);
    appendBenchRunLatency(&report, "queryLatencyAverageMicros", stats.queryCounter);

    const BSONObj before = run->_before.getField("opcounters").Obj();
    const BSONObj after = run->_after.getField("opcounters").Obj();
    BSONObjIterator it(after);
    while (it.hasMore()) {
        const BSONElement counter = it.next();
        const BSONElement earlier = before.getField(counter.fieldNameSlice());
        const double difference = counter.numberDouble() - (earlier.eoo() ? 0 : earlier.numberDouble());
        report.append(counter.fieldNameSlice(), difference / run->_settings->seconds);
    }
    return report.obj();
}

std::unique_ptr<BenchRun> BenchRun::takeRegisteredRun(const OID& id) {
    mutex::Guard lk(activeRunsMutex);
    auto found = activeRuns.find(id);
    if (found == activeRuns.end())
        return nullptr;
    std::unique_ptr<BenchRun> run(found->second);
    activeRuns.erase(found);
    return run;
}

BSONObj BenchRun::benchStart(const BSONObj& argsFake, void*) {
    verify(argsFake.firstElement().isABSONObj());
    std::unique_ptr<BenchRun> run = create(argsFake.firstElement().embeddedObject());
    // A run whose start failed is dropped here: it has no workers that could
    // ever finish, so finishing it later would wait for ever.
    run->start();
    BSONObjBuilder result;
    result.append("", run.release()->getId().toString());
    return result.obj();
}

BSONObj BenchRun::benchFinish(const BSONObj& argsFake, void*) {
    const OID id = benchRunIdFromText(argsFake.firstElement().String());
    std::unique_ptr<BenchRun> run = takeRegisteredRun(id);
    uassert(ErrorCode::NoSuchKey, "benchFinish: no benchmark run is active with id " + id.toString(), run != nullptr);
    return benchRunValue(finish(std::move(run)));
}

BSONObj BenchRun::benchRunSync(const BSONObj& argsFake, void* data) {
    const BSONObj started = benchStart(argsFake, data);
    const BenchRun* run = findActiveBenchRun(benchRunIdFromText(started.firstElement().String()));
    uassert(ErrorCode::NoSuchKey, "benchRun: the run it started is no longer active", run != nullptr);
    // seconds is finite and not negative; beyond about 292 million years the
    // count saturates.
    sleepmillis(static_cast<long long>(std::min(run->getSettings().seconds * 1000, 9.2e18)));
    return benchFinish(started, data);
}

void registerBenchmarkNatives() {
    EmbeddedScripts scripts = embeddedScripts();
    scripts.benchRun = &BenchRun::benchRunSync;
    scripts.benchStart = &BenchRun::benchStart;
    scripts.benchFinish = &BenchRun::benchFinish;
    setEmbeddedScripts(scripts);
}

}  // namespace telvo
