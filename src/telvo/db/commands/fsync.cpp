// FSyncCommand, the command "fsync": flushes the data files, or with
// "lock" holds the whole server locked against writes on a thread of its
// own (FSyncLockThread) until the unlock pseudo-command releases it. The
// lock state is guarded by stateMutex; lockedForWriting reads an atomic
// copy of it from any thread. Lock order of the lock thread: the files
// mutex, the global lock, stateMutex; the command and unlock threads take
// only stateMutex and hold no data lock.
//
// Every commit cycle of the journal thread also holds the files mutex, so
// no journal commit touches the data files while they are locked.
#include "telvo/db/commands/fsync.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/background.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

const bool fsyncFilesMutexRegistered = [] {
    dur::setCommitCycleMutex(&fsyncFilesMutex());
    return true;
}();

constexpr const char* kFsyncDocLink = "http://dochub.telvo.org/core/fsynccommand";

class FSyncCommand final : public Command {
public:
    FSyncCommand() : Command("fsync", {.lock = LockType::kNone, .adminOnly = true, .slaveOk = true}) {}

    void help(std::ostream& help) const override {
        help << docLink();
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::fsync));
    }

    static std::string docLink() {
        return kFsyncDocLink;
    }

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override;

    bool lockedForWriting() const {
        return locked.load(std::memory_order_acquire);
    }
    bool releaseFsyncLock();

    // What the lock thread does; see FSyncLockThread.
    void holdLock();

private:
    // Written only under stateMutex; read without it by lockedForWriting.
    std::atomic<bool> locked{false};
    bool unlockRequested = false;
    // A lock thread exists: from a lock request until that thread has
    // unlocked or failed. A second lock request meanwhile is refused.
    bool lockThreadActive = false;
    std::string lockError;
    std::mutex stateMutex;
    std::condition_variable lockStateChanged;
    std::condition_variable unlockProgress;
} fsyncCmd;

class FSyncLockThread final : public BackgroundJob {
public:
    FSyncLockThread() : BackgroundJob(true) {}
    std::string name() const override {
        return "FSyncLockThread";
    }
    void run() override {
        Client::initThread("fsyncLockWorker");
        try {
            fsyncCmd.holdLock();
        } catch (const std::exception& e) {
            error() << "FSyncLockThread exception: " << e.what();
        }
        cc().shutdown();
    }
};

bool FSyncCommand::run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
                       bool) {
    if (Lock::isLocked()) {
        errmsg = "fsync: Cannot execute fsync command from contexts that hold a data lock";
        return false;
    }
    const bool sync = !cmdObj.getField("async").trueValue();
    const bool lock = cmdObj.getField("lock").trueValue();
    log() << "CMD fsync: sync:" << (sync ? 1 : 0) << " lock:" << (lock ? 1 : 0);

    if (!lock) {
        if (sync) {
            Lock::GlobalWrite globalWrite;
            getDur().commitNow();
        }
        result.append("numFiles", TelvoFile::flushAll(sync));
        return true;
    }
    if (!sync) {
        errmsg = "fsync: sync option must be true when using lock";
        return false;
    }

    std::unique_lock<std::mutex> state(stateMutex);
    // Locking again while locked would leave the server locked after the
    // next unlock reports that it is unlocked.
    if (lockThreadActive) {
        errmsg = "fsync: already locked";
        return false;
    }
    lockError.clear();
    lockThreadActive = true;
    (new FSyncLockThread())->go();
    lockStateChanged.wait(state, [this] { return locked.load() || !lockError.empty(); });
    if (!lockError.empty()) {
        errmsg = lockError;
        return false;
    }
    log() << "db is now locked for snapshotting, no writes allowed. db.fsyncUnlock() to unlock";
    log() << "    For more info see " << docLink();
    result.append("info", "now locked against writes, use db.fsyncUnlock() to unlock");
    result.append("seeAlso", docLink());
    return true;
}

void FSyncCommand::holdLock() {
    mutex::Guard filesLock(fsyncFilesMutex());
    Lock::GlobalWrite globalWrite;
    std::unique_lock<std::mutex> state(stateMutex);
    verify(!locked.load());

    // A failure ends the lock thread's part: the server stays unlocked and
    // the waiting request learns why.
    auto fail = [&](const char* what, const std::exception& e) {
        error() << what << e.what();
        lockError = e.what();
        if (lockError.empty())
            lockError = what;
        lockThreadActive = false;
        locked.store(false);
        lockStateChanged.notify_all();
    };
    try {
        getDur().syncDataAndTruncateJournal();
    } catch (const std::exception& e) {
        fail("error doing syncDataAndTruncateJournal: ", e);
        return;
    }
    globalWrite.downgrade();
    try {
        TelvoFile::flushAll(true);
    } catch (const std::exception& e) {
        fail("error doing flushAll: ", e);
        return;
    }
    verify(!locked.load());
    locked.store(true);
    lockStateChanged.notify_all();

    unlockProgress.wait(state, [this] { return unlockRequested; });
    locked.store(false);
    unlockRequested = false;
    lockThreadActive = false;
    lockError = "unlocked";
    unlockProgress.notify_all();
}

bool FSyncCommand::releaseFsyncLock() {
    verify(!Lock::isLocked());
    std::unique_lock<std::mutex> state(stateMutex);
    if (!locked.load())
        return false;
    unlockRequested = true;
    unlockProgress.notify_all();
    lockStateChanged.notify_all();
    unlockProgress.wait(state, [this] { return !locked.load(); });
    return true;
}

class FsyncLockOfThisServer final : public FsyncLockObserver {
public:
    bool lockedForWriting() override {
        return fsyncCmd.lockedForWriting();
    }
    bool releaseFsyncLock() override {
        return fsyncCmd.releaseFsyncLock();
    }
};

const bool fsyncLockRegistered = [] {
    setFsyncLockObserver(std::make_unique<FsyncLockOfThisServer>());
    return true;
}();

}  // namespace
}  // namespace telvo
