// BenchRun: one benchmark run, and the script functions that drive runs.
//
// A run owns its settings, starts one worker thread per configured worker
// and waits until every one of them runs; at the end it stops them, merges
// their statistics and turns them, with the server's status read before and
// after, into a report document. Every run is registered by its id in a
// process-wide registry from its construction until it stops, so that
// "benchFinish" can find what "benchStart" began; several runs may run at
// once and share only the registry (guarded by its own mutex). A run itself
// is driven by one thread, the script's.
//
// The script functions, injected by Scope::installBenchmarkSystem once
// registered with registerBenchmarkNatives:
//   benchStart(config)    starts a run in the background; its id as text
//   benchFinish(id)       stops the run of that id; its report
//   benchRun(config)      (also benchRunSync) starts a run, sleeps the
//                         configured seconds, and returns its report
// A report is {"err": 1} when a worker met an operation it does not know,
// else "note", "errCount", "trapped", the average latency of every kind of
// operation that ran, and the server's operation counters per second.
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/scripting/bench_run_settings.h"
#include "telvo/scripting/bench_run_worker.h"

namespace telvo {

class BenchRun {
public:
    // Takes the settings and registers the run under a new id.
    explicit BenchRun(std::unique_ptr<BenchRunSettings> settings);
    BenchRun(const BenchRun&) = delete;
    BenchRun& operator=(const BenchRun&) = delete;
    // Unregisters the run (when stop did not) and deletes its workers, after
    // asking any that still run to stop and waiting until they finished.
    ~BenchRun();

    // A new run of the configuration's settings; the caller owns it.
    static std::unique_ptr<BenchRun> create(const BSONObj& config);

    // Reads the server's status, starts every worker and waits until all of
    // them run. User assertion 16704 when the settings' user cannot
    // authenticate (no worker is then started).
    void start();
    // Asks every worker to stop, waits until all have finished, reads the
    // server's status again and unregisters the run. User assertion 16705
    // when the user cannot authenticate, after the workers finished.
    void stop();
    // The merged statistics of every worker; only after stop.
    void collectStatistics(BenchRunStatistics* stats);
    // Stops the run, builds its report and destroys the run.
    static BSONObj finish(std::unique_ptr<BenchRun> run);

    const OID& getId() const {
        return _oid;
    }
    const BenchRunSettings& getSettings() const {
        return *_settings;
    }

    // The registered run of that id, removed from the registry and handed
    // to the caller; null when no run of that id is registered.
    static std::unique_ptr<BenchRun> takeRegisteredRun(const OID& id);

    // The script functions (NativeFunction): the arguments as a document,
    // the value as the first element (named "") of the result.
    static BSONObj benchStart(const BSONObj& argsFake, void* data);
    static BSONObj benchFinish(const BSONObj& argsFake, void* data);
    static BSONObj benchRunSync(const BSONObj& argsFake, void* data);

private:
    // A connection to the server, authenticated as the settings' user when
    // they name one (failing with code and message otherwise).
    std::unique_ptr<DBClientBase> openAuthenticatedConnection(int code, const char* adminAccessText) const;
    BSONObj readServerStatus(int authCode, const char* adminAccessText) const;

    const OID _oid;
    BenchRunLifecycle _lifecycle;
    const std::unique_ptr<BenchRunSettings> _settings;
    std::vector<std::unique_ptr<BenchRunWorker>> _workers;
    BSONObj _before;
    BSONObj _after;
};

// Sets the benchmark slots of the embedded scripts, keeping the rest. Called
// once at start-up, before scopes are made.
void registerBenchmarkNatives();

}  // namespace telvo
