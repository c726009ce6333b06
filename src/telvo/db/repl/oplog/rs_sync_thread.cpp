// The sync thread "rsSync", the forced sync source, and the registration of
// the data-sync services on the replica-set object.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/oplog/bgsync.h"
#include "telvo/db/repl/oplog/ghost_sync.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/rs_sync.h"
#include "telvo/db/repl/oplog/sync_source_feedback.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/platform/thread.h"

namespace telvo {
namespace {

std::atomic<int> syncThreadsStarted{0};

// The secondary's sync loop; returns only when this member is an arbiter.
void syncThread(ReplSetImpl& rs) {
    // Each round reads the member's state afresh, so a change of configuration or role takes
    // effect at the next round.
    while (true) {
        if (!rs.self()) {
            log() << RamLog::get("rs") << "replSet warning did not receive a valid config yet, sleeping 20 seconds ";
            sleepsecs(20);
            continue;
        }
        if (rs.iAmArbiterOnly())
            return;
        // A pass may sleep or run for long, so the thread must enter it without holding any lock.
        // A lock left over from the previous round ends the process here.
        fassert(16113, !Lock::isLocked());
        try {
            rs.syncPass();
        } catch (const DBException& e) {
            rs.sethbmsg("syncThread: " + e.toString());
            sleepsecs(10);
        } catch (...) {
            rs.sethbmsg("unexpected exception in syncThread()");
            sleepsecs(60);
        }
        // This second is added to the other waits: a pass that threw a DBException is followed by
        // 10 + 1 = 11 seconds. Only the branch without a valid config skips it, through continue.
        sleepsecs(1);
    }
}

// The body of "rsSync"; started once.
void runSyncThread(ReplSetImpl& rs) {
    // The counter is per process and is not set back, not even when syncThread returns for an
    // arbiter, so a second call ends in verifyFailed.
    if (syncThreadsStarted.load() != 0) {
        log() << RamLog::get("rs") << "replSet ERROR : more than one sync thread?";
        verifyFailed("n == 0", TELVO_SOURCE_FILE, __LINE__);
    }
    syncThreadsStarted.store(1);
    Client::initThread("rsSync");
    grantInternalAuthorizationToCurrentClient();
    syncThread(rs);
    cc().shutdown();
}

// The threads that keep a data-bearing member in step with its sync source,
// with the ghost tracker and the sync-source feedback they report through.
// Built once per replica-set object and never freed: their threads run for
// the life of the process.
class ReplicaSetDataSync final : public DataSyncThreads {
public:
    explicit ReplicaSetDataSync(ReplSetImpl& rs)
        : _rs(rs), ghost(new GhostSync(&rs)), feedback(new SyncSourceFeedback(ghost)) {}

    void startThreads() override {
        // The fetcher must exist by the first call: call_once counts the early return as done, and
        // later calls then start nothing.
        std::call_once(_started, [this] {
            replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
            if (!fetcher)
                return;
            // The feedback is handed over and the ghost tracker begun before the threads start, so
            // the producer and the notifier find both in place.
            fetcher->setFeedback(feedback);
            ghost->begin();
            platform::startThread([this] { runSyncThread(_rs); }).detach();
            platform::startThread([fetcher] { fetcher->runProducer(); }).detach();
            platform::startThread([fetcher] { fetcher->runNotifier(); }).detach();
        });
    }
    const Member* getSyncTarget() override {
        replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
        return fetcher ? fetcher->getSyncTarget() : nullptr;
    }
    void pauseAndDrain() override {
        if (replset::BackgroundSync* const fetcher = replset::BackgroundSync::get())
            fetcher->pauseAndDrain();
    }
    const Member* leaveSourceForVote(const Member* candidate) override {
        replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
        return fetcher ? fetcher->leaveSourceForVote(candidate) : nullptr;
    }
    replset::BackgroundSyncInterface* fetcher() override {
        return replset::BackgroundSync::get();
    }

private:
    ReplSetImpl& _rs;
    std::once_flag _started;

public:
    // Declared before feedback because members are initialized in declaration order and feedback's
    // constructor takes this pointer.
    GhostSync* const ghost;
    SyncSourceFeedback* const feedback;
};

}  // namespace

void ReplSetImpl::installDataSyncServices() {
    // Construction starts no threads; they wait for startThreads. The one object supplies all
    // three services, which is why ghost and feedback are public members.
    ReplicaSetDataSync* const dataSync = new ReplicaSetDataSync(*this);
    setServices(dataSync->ghost, dataSync->feedback, dataSync);
}

// The order of the tests decides. A primary waits as primary even when sync is blocked or a resync
// is requested, and a blocked, fatal or starting member waits even with an empty oplog. Only then
// do a null last-written position, the initial sync flag or a resync request choose initial sync.
ReplSetImpl::SyncStep ReplSetImpl::nextSyncStep() {
    const MemberState state = box.getState();
    if (state == MemberState::kPrimary)
        return SyncStep::kWaitAsPrimary;
    if (_blockSync.load() || state == MemberState::kFatal || state == MemberState::kStartup)
        return SyncStep::kWait;
    const bool resyncRequested = initialSyncRequested();
    if (lastOpTimeWrittenValue().isNull() || getInitialSyncFlag() || resyncRequested)
        return SyncStep::kInitialSync;
    return SyncStep::kApply;
}

// Does one step and returns, so that syncThread can check the configuration and choose again. With
// syncThread's extra second, a waiting primary looks again after 1 + 1 = 2 seconds and a blocked
// member after 5 + 1 = 6.
void ReplSetImpl::syncPass() {
    switch (nextSyncStep()) {
        case SyncStep::kWaitAsPrimary:
            sleepsecs(1);
            return;
        case SyncStep::kWait:
            sleepsecs(5);
            return;
        case SyncStep::kInitialSync:
            // A failed initial sync is tried again at a later pass.
            initialSyncWithRetries();
            return;
        case SyncStep::kApply: {
            replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
            if (!fetcher)
                return;
            // The applier lives for one pass only; when tailOplog returns, the next pass builds a
            // new one if applying is still the right step.
            replset::SyncTail tail(fetcher);
            tail.tailOplog();
            return;
        }
    }
}

const Member* ReplSetImpl::takeForcedSyncSource() {
    ReplSet* const rs = dynamic_cast<ReplSet*>(this);
    if (!rs)
        return nullptr;
    // Taking the request also clears it, before the host is looked up, so one request yields at
    // most one forced source whatever the lookup finds.
    const std::string host = rs->takeRequestedSyncSource();
    return host.empty() ? nullptr : findByHostText(host);
}

}  // namespace telvo
