/*
 * Polls other replica-set members with heartbeats over connections kept one per host, and hands
 * each round's result to the state manager. A round in doWork changes a copy of the task's record:
 * heartbeatWithRetry sends through requestHeartbeat, readUpReply or failed fills the outcome, and
 * the copy is stored back before the outcome is posted. Host entries are shared by the process and
 * locked singly, so a slow exchange holds up users of that host and not of others. Tasks are
 * listed under the replica-set lock and leave the list through endOldHealthTasks or their own
 * destructor.
 */
#include "telvo/db/repl/replset/health.h"

#include <climits>
#include <map>
#include <mutex>
#include <optional>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_driver.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/message_port.h"

namespace telvo {

namespace {

// The connection messages of member connections are logged at this level.
constexpr int kConnectionLogLevel = 2;

// The connection comes back unconnected; ScopedConn::connect opens it.
std::unique_ptr<DBClientConnection> newMemberConnection(int timeoutSecs) {
    auto connection = std::make_unique<DBClientConnection>(true, nullptr, timeoutSecs);
    connection->setLogLevel(kConnectionLogLevel);
    return connection;
}

RamLog* rsLog() {
    return RamLog::get("rs");
}

// t minus reference as a clock skew: a member's clock is outside input, so
// the difference saturates in the signed 32-bit range, short of its
// minimum, which stands for a skew not measured. reference is a time of
// this server's clock.
std::int32_t skewFrom(std::int64_t t, std::int64_t reference) {
    constexpr std::int64_t kLargest = INT32_MAX;
    // The bound is added to reference, not t subtracted from it, because t may be any 64-bit value
    // and the subtraction could overflow. With reference 1000, a t of 940 gives -60.
    if (t > reference + kLargest)
        return INT32_MAX;
    if (t < reference - kLargest)
        return -INT32_MAX;
    return static_cast<std::int32_t>(t - reference);
}

}  // namespace

namespace replset {
namespace {

// The start-up self-test of health polling; it checks nothing.
class Test final : public StartupTest {
public:
    void run() override {}
} healthStartupTest;

}  // namespace
}  // namespace replset

// The mutex guards the other fields. A ScopedConn locks it when constructed and unlocks it when
// destroyed, so the methods in between take no lock themselves.
struct ScopedConn::ConnectionInfo {
    std::mutex mutex;  // "ConnectionInfo"
    std::unique_ptr<DBClientConnection> connection{newMemberConnection(kDefaultTimeoutSecs)};
    bool connected = false;
    int timeoutSecs = kDefaultTimeoutSecs;
};

namespace {

std::mutex mapMutex;  // "ScopedConn::mapMutex"
// Entries are never removed.
std::map<std::string, ScopedConn::ConnectionInfo*>& connectionInfos() {
    // Allocated once and not destroyed at exit, so a thread that still polls then finds the map
    // intact. Callers hold mapMutex.
    static auto* infos = new std::map<std::string, ScopedConn::ConnectionInfo*>();
    return *infos;
}

}  // namespace

// The entry's mutex is not recursive: a thread that holds a ScopedConn for a host must let it go
// before constructing another for the same host, or it waits for itself.
ScopedConn::ScopedConn(const std::string& hostText) : _hostText(hostText) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lk(mapMutex);
        ConnectionInfo*& info = connectionInfos()[hostText];
        if (!info) {
            info = new ConnectionInfo();
            // A new entry is locked while mapMutex is still held, so no other thread can find it
            // and lock it first. This cannot block, since nobody else knows the entry yet.
            info->mutex.lock();
            first = true;
        }
        _info = info;
    }
    // An existing entry may be busy with a slow exchange, so it is waited for after mapMutex is
    // released; otherwise lookups of other hosts would stall too. The pointer stays valid because
    // entries are not removed.
    if (!first)
        _info->mutex.lock();
    if (!_info->connected)
        connect();
}

ScopedConn::~ScopedConn() {
    _info->mutex.unlock();
}

// The pointer is good until reconnect() or the end of this ScopedConn, whichever comes first.
DBClientConnection* ScopedConn::conn() {
    return _info->connection.get();
}

void ScopedConn::setTimeout(int seconds) {
    _info->timeoutSecs = seconds;
    _info->connection->setSoTimeout(seconds);
}

void ScopedConn::reconnect() {
    // Built with the entry's stored time-out, so a replacement keeps what setTimeout last set. The
    // flag is cleared before connecting: if that fails, the next ScopedConn for the host tries
    // again.
    _info->connection = newMemberConnection(_info->timeoutSecs);
    _info->connected = false;
    connect();
}

bool ScopedConn::connect() {
    std::string errmsg;
    if (!_info->connection->connect(HostAndPort(_hostText), errmsg)) {
        log() << rsLog() << "couldn't connect to " << _hostText << ": " << errmsg;
        return false;
    }
    _info->connected = true;
    // The tag belongs to the connection's port, so it is set again after each connect.
    _info->connection->addPortTags(keepOpen);
    AuthorizationManager* const authorization = getGlobalAuthorizationManagerIfInstalled();
    if (authorization && authorization->isAuthEnabled())
        return authenticateInternalUser(_info->connection.get());
    return true;
}

bool requestHeartbeat(const std::string& setName,
                      const std::string& from,
                      const std::string& memberFullName,
                      BSONObj& result,
                      int myConfigVersion,
                      bool checkEmpty) {
    if (blindTestFlag.load())
        return false;
    {
        ScopedFailPoint stop(&rsStopHeartbeatRequest);
        if (stop.checkOnce() && stop.getData().getField("member").str() == memberFullName)
            return false;
    }
    BSONObjBuilder cmd;
    cmd.append("replSetHeartbeat", setName);
    cmd.append("v", myConfigVersion);
    cmd.append("pv", 1);
    cmd.append("checkEmpty", checkEmpty);
    cmd.append("from", from);
    if (ReplSetView* const rs = registeredReplSetView()) {
        const int ownId = static_cast<int>(rs->selfId());
        // Id 0 is sent; a negative id is left out of the request.
        if (ownId >= 0)
            cmd.append("fromId", ownId);
    }
    // Taken after the command is built, so the host's entry is locked for the connection and the
    // exchange alone.
    ScopedConn conn(memberFullName);
    return conn.conn()->runCommand("admin", cmd.obj(), result, 0);
}

std::atomic<int> ReplSetHealthPollTask::tryOffset{0};
std::atomic<std::uint64_t> ReplSetHealthPollTask::numPings{0};
std::atomic<int> ReplSetHealthPollTask::_liveTasks{0};

// Each task starts its round counter 7 further on. With counters starting at 0, 7 and 14, the
// tasks first replace their connections in their 15th, 8th and 1st rounds. The time-out is read
// here once and is not refreshed by later rounds.
ReplSetHealthPollTask::ReplSetHealthPollTask(ReplSetImpl& owner, const HostAndPort& host, const HeartbeatInfo& info)
    : _owner(owner),
      _host(host),
      _fullName(host.toString()),
      _info(info),
      _tries(tryOffset.fetch_add(kTryOffsetStep)) {
    if (registeredReplSetView() && owner.haveConfig())
        _timeoutSecs = owner.config().heartbeatTimeoutSecs;
    _liveTasks.fetch_add(1);
}

ReplSetHealthPollTask::~ReplSetHealthPollTask() {
    // Null means never listed or already halted. The first read finds the object whose lock is
    // needed; the second, under that lock, decides.
    if (ReplSetImpl* const listedBy = _listedBy.load()) {
        RSBase::lock lk(listedBy);
        // Not halted meanwhile: halting unlists the task under this lock.
        if (_listedBy.load() == listedBy)
            listedBy->healthTasks.erase(this);
    }
    _liveTasks.fetch_sub(1);
}

// False covers both a connection error and a reply without a true "ok"; doWork tells them apart by
// what reply holds.
bool ReplSetHealthPollTask::tryHeartbeat(BSONObj& reply) {
    const Member* const self = _owner.self();
    verify(self);
    try {
        return requestHeartbeat(_owner.name(), self->fullName(), _fullName, reply, _owner.config().version, false);
    } catch (const DBException&) {
        return false;
    }
}

void ReplSetHealthPollTask::prepareConnection(int timeoutSecs, bool reconnect) {
    ScopedConn conn(_fullName);
    // The time-out goes first because reconnect() builds the new connection from the stored value.
    conn.setTimeout(timeoutSecs);
    if (reconnect)
        conn.reconnect();
}

void ReplSetHealthPollTask::setConnectionTimeout(int timeoutSecs) {
    ScopedConn conn(_fullName);
    conn.setTimeout(timeoutSecs);
}

std::int64_t ReplSetHealthPollTask::counterMillis() {
    // The timer starts at the first call and is shared by the tasks, so only differences between
    // two readings mean anything.
    static const Timer sinceStart;
    return sinceStart.millis();
}

std::int64_t ReplSetHealthPollTask::wallMicros() {
    return static_cast<std::int64_t>(curTimeMicros64());
}

void ReplSetHealthPollTask::postHeartbeat(ReplSetImpl& rs, const HeartbeatOutcome& outcome, const HeartbeatInfo& mem,
                                          std::int64_t nowMillis) {
    rs.driver().postHeartbeat(outcome, mem, nowMillis);
}

void ReplSetHealthPollTask::postNewConfig(ReplSetImpl& rs, const BSONObj& config) {
    // The manager runs the message later on its own thread, so it captures an owned copy of the
    // document. Without a manager the configuration is dropped.
    if (Manager* const manager = rs.mgr.load())
        manager->send([manager, config = config.getOwned()] { manager->msgReceivedNewConfig(config); });
}

void ReplSetHealthPollTask::doWork() {
    // Until start-up registers the set, as it publishes the object, a round
    // does nothing.
    if (!registeredReplSetView()) {
        LOG(2) << rsLog() << "replSet not initialized yet, skipping health poll this round";
        return;
    }
    HeartbeatInfo mem = _info;
    const HeartbeatInfo old = mem;
    HeartbeatOutcome outcome;
    std::optional<BSONObj> config;
    try {
        BSONObj reply;
        const bool ok = heartbeatWithRetry(mem, reply);
        // A moving average with a fifth of the weight on the new sample: 100 ms before and 200 ms
        // now give 120 ms. An old value of 0 means no history, and the sample is then taken as it
        // is.
        if (old.pingMs != 0)
            mem.pingMs = static_cast<std::uint32_t>(mem.pingMs * 0.2 + old.pingMs * 0.8);
        // Taken from failed replies as well. When the reply names no state, mem keeps the last
        // reported one but outcome.state is left unset by this round.
        if (!reply.getField("state").eoo())
            outcome.state = mem.state;
        if (ok) {
            readUpReply(reply, mem, outcome);
            // reply ends with the try block, so the configuration is copied out of it.
            if (const BSONElement element = reply.getField("config"); !element.eoo())
                config = element.Obj().getOwned();
        } else if (reply.getField("code").numberInt() == ErrorCode::Unauthorized ||
                   reply.getField("errmsg").str() == "unauthorized") {
            outcome.authIssue = true;
        } else {
            outcome.message = reply.getField("errmsg").str();
        }
    } catch (const DBException& e) {
        log() << "replSet health poll task caught a DBException: " << e.what();
        failed(outcome, config, e.what());
    } catch (const std::exception& e) {
        log() << "replSet health poll task caught an exception: " << e.what();
        failed(outcome, config, e.what());
    }
    outcome.id = mem.id;
    outcome.lastHeartbeat = static_cast<time_t>(mem.lastHeartbeat.load());
    const std::int64_t nowMillis = wallMicros() / 1000;
    if (!outcome.ok && !outcome.authIssue) {
        // A failure that marks the member down starts the ping time again,
        // so that its next success is taken as measured; one right after the
        // member heartbeated this server changes nothing.
        const Member* const m = _owner.findById(mem.id);
        const time_t lastRecv = m ? static_cast<time_t>(m->hbinfo().lastHeartbeatRecv.load()) : 0;
        if (!m || !ReplCoordinator::justHeartbeated(lastRecv, static_cast<time_t>(nowMillis / 1000)))
            mem.pingMs = 0;
    }
    // Stored after failed rounds too, so whatever the round measured before an exception is kept.
    // A new configuration is posted ahead of the outcome.
    _info = mem;
    if (config)
        postNewConfig(_owner, *config);
    postHeartbeat(_owner, outcome, mem, nowMillis);
}

// Fields already read into outcome before the exception, such as hbmsg, stay there; ok tells the
// receiver that the round failed.
void ReplSetHealthPollTask::failed(HeartbeatOutcome& outcome, std::optional<BSONObj>& config,
                                   const std::string& message) {
    outcome.ok = false;
    outcome.authIssue = false;
    outcome.message = message;
    config.reset();
}

// Makes at most two attempts within one time-out. With 10 seconds, a first attempt failing after
// 3400 ms leaves 7 for the second; if that takes 1800 ms, pingMs is 1800 and totalSecs is 5. An
// attempt that used up the whole time-out is not repeated, so the retry's time-out is at least one
// second.
bool ReplSetHealthPollTask::heartbeatWithRetry(HeartbeatInfo& mem, BSONObj& reply) {
    const int timeoutSecs = static_cast<int>(_timeoutSecs);
    prepareConnection(timeoutSecs, _tries % kThreshold == kThreshold - 1);
    ++_tries;

    std::int64_t started = counterMillis();
    const std::int64_t before = wallSecs();
    bool ok = tryHeartbeat(reply);
    mem.pingMs = static_cast<std::uint32_t>(counterMillis() - started);
    std::int64_t totalSecs = mem.pingMs / 1000;
    if (!ok && totalSecs < _timeoutSecs) {
        log() << rsLog() << "replset info " << _fullName << " heartbeat failed, retrying";
        setConnectionTimeout(static_cast<int>(_timeoutSecs - totalSecs));
        const std::int64_t checkpoint = counterMillis() - started;
        started = counterMillis();
        ok = tryHeartbeat(reply);
        mem.pingMs = static_cast<std::uint32_t>(counterMillis() - started);
        totalSecs = (checkpoint + mem.pingMs) / 1000;
        // The shortened time-out is stored in the shared entry, so the full one is put back for
        // later users.
        setConnectionTimeout(timeoutSecs);
    }
    // The end is the starting wall time plus the counter's elapsed time, so a wall clock set
    // during the exchange does not distort it.
    const std::int64_t after = before + totalSecs;
    mem.lastHeartbeat = after;

    const BSONElement time = reply.getField("time");
    if (time.isNumber()) {
        const std::int64_t t = time.numberLong();
        // The member read its clock somewhere between before and after, so only a time outside
        // that window shows a skew. With a window of 100 to 102, 105 gives 3 and 97 gives -3; 101
        // leaves the earlier value.
        if (t > after)
            mem.skew = skewFrom(t, after);
        else if (t < before)
            mem.skew = skewFrom(t, before);
    } else {
        if (!time.eoo())
            warning() << "heatbeat.time isn't a number: " << reply;
        mem.skew = HeartbeatInfo::kSkewUnknown;
    }
    if (const BSONElement state = reply.getField("state"); !state.eoo())
        mem.state = static_cast<MemberState>(state.Int());
    if (reply.getField("stateDisagreement").trueValue())
        log() << "replset info " << _fullName << " thinks that we are down";
    return ok;
}

void ReplSetHealthPollTask::readUpReply(const BSONObj& reply, HeartbeatInfo& mem, HeartbeatOutcome& outcome) {
    // Counted before the fields are read, so a reply whose fields then throw still counts.
    numPings.fetch_add(1);
    outcome.ok = true;
    outcome.hbmsg = reply.getField("hbmsg").String();
    const BSONElement syncingTo = reply.getField("syncingTo");
    // A reply without a sync source clears the one remembered from earlier rounds.
    mem.syncingTo.set(syncingTo.eoo() ? std::string() : syncingTo.String());
    if (const BSONElement opTime = reply.getField("opTime"); !opTime.eoo()) {
        // The Date's 8 bytes carry an operation time, not milliseconds: the high half is the first
        // part and the low half the second, so 0x0000000A00000003 becomes OpTime(10, 3). The
        // election time below comes as a Timestamp instead.
        const unsigned long long bytes = opTime.checkedDate().millis;
        outcome.opTime = OpTime(static_cast<std::uint32_t>(bytes >> 32), static_cast<std::uint32_t>(bytes));
    }
    if (const BSONElement electionTime = reply.getField("electionTime"); !electionTime.eoo())
        outcome.electionTime = opTimeOf(electionTime.checkType(Timestamp));
    if (const BSONElement electable = reply.getField("e"); !electable.eoo())
        outcome.electable = electable.trueValue();
}

void ReplSetImpl::startHealthTaskFor(Member* member) {
    auto* const task = new ReplSetHealthPollTask(*this, member->h(), member->hbinfo());
    lock lk(this);
    healthTasks.insert(task);
    // Listed before begin(), because a running task may end and delete itself; its destructor must
    // then find the list to leave.
    task->_listedBy = this;
    task->begin(healthPollPauseMillis.load());
}

void ReplSetImpl::endOldHealthTasks() {
    lock lk(this);
    for (ReplSetHealthPollTask* const task : healthTasks) {
        // Unlisted before it is stopped: a stopped task deletes itself, and its destructor must
        // not erase from the set during this loop. The set does not own the tasks, so clear()
        // frees none of them.
        task->_listedBy = nullptr;
        task->stopRepeating();
    }
    healthTasks.clear();
}

// The manager must already be set. The first state check is queued for the manager's thread, not
// run on the caller's. An arbiter holds no data, so it starts no sync threads.
void ReplSetImpl::startThreads() {
    Manager* const manager = mgr.load();
    verify(manager);
    manager->serve();
    manager->send([manager] { manager->checkNewState(); });
    if (iAmArbiterOnly())
        return;
    if (DataSyncThreads* const threads = dataSync())
        threads->startThreads();
}

}  // namespace telvo
