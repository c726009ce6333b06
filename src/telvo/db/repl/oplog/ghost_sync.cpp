/*
 * Maps the rid of each downstream reader to a set member, and relays the positions those readers
 * reach to this member's own sync source by reading that source's oplog on their behalf. A rid has
 * to be tied to a member by trackMember first; until then, position updates and percolation for it
 * do nothing but log now and then. The map is changed under the exclusive lock and looked up under
 * the shared one, while percolate does its network work after letting the lock go. Each record
 * keeps its own reader and the last timestamp read, so successive percolations continue where the
 * earlier one stopped.
 */
#include "telvo/db/repl/oplog/ghost_sync.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/repl/oplog/bgsync.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(rsChaining1);
TELVO_FAIL_POINT_DEFINE(rsChaining2);
TELVO_FAIL_POINT_DEFINE(rsChaining3);

extern FailPoint throwSockExcep;

namespace {

constexpr const char* kGhostOplogNS = "local.oplog.rs";

// The warnings of requests for members it cannot serve, every 16th time.
std::atomic<unsigned> updateNoEntry{0};
std::atomic<unsigned> updateNotInit{0};
std::atomic<unsigned> percolateNoEntry{0};
std::atomic<unsigned> percolateNotInit{0};

bool sixteenth(std::atomic<unsigned>& counter) {
    if (++counter % 16 != 0)
        return false;
    ++counter;
    return true;
}

// The next network use of this thread fails once.
void failNextSocketUse() {
    throwSockExcep.setMode(FailPoint::times, 1);
}

}  // namespace

GhostSync::GhostSync(ReplSetImpl* rs) : task::Server("rsGhostSync"), _rs(rs) {}

GhostSync::~GhostSync() {
    log() << RamLog::get("rs") << "~GhostSync() called";
}

void GhostSync::onStart() {
    // Comes first because the grant below acts on the thread's current client.
    Client::initThread("rsGhostSync");
    grantInternalAuthorizationToCurrentClient();
}

void GhostSync::trackMember(const BSONObj& rid, int memberId) {
    const OID id = rid.getField("_id").checkType(ObjectId).oid();
    std::lock_guard<SimpleRWLock> lk(_lock);
    // Creates the entry if the rid is new, and it stays even when no member is found below. Such a
    // record has init false, and a later call with a known member id completes it.
    std::shared_ptr<GhostSlave>& record = _ghostCache[id];
    if (!record) {
        record = std::make_shared<GhostSlave>();
        wassert(_ghostCache.size() < kCacheWarningSize);
    }
    // A record that is already tied keeps its member; a different memberId for the same rid is
    // ignored.
    if (record->init) {
        LOG(1) << RamLog::get("rs") << "tracking " << record->slave->fullName() << " as " << id.toString();
        return;
    }
    // The sign is tested before the cast, since -1 would become a huge unsigned id.
    const Member* const member = memberId >= 0 ? _rs->findById(static_cast<unsigned>(memberId)) : nullptr;
    if (!member) {
        log() << RamLog::get("rs") << "replset couldn't find a slave with id " << memberId << ", not tracking "
              << id.toString();
        return;
    }
    record->slave = member;
    record->init = true;
}

bool GhostSync::updateMemberPosition(const OID& rid, const OpTime& position) {
    // The shared lock is enough: the lookup uses find, which never inserts.
    SimpleRWLock::SharedGuard lk(_lock);
    const auto it = _ghostCache.find(rid);
    if (it == _ghostCache.end()) {
        if (sixteenth(updateNoEntry))
            warning() << RamLog::get("rs") << "couldn't update position of the secondary with replSet _id '"
                      << rid.toString() << "' because we have no entry for it";
        return false;
    }
    if (!it->second->init) {
        if (sixteenth(updateNotInit))
            log() << "couldn't update position of the secondary with replSet _id '" << rid.toString()
                  << "' because it has not been initialized";
        return false;
    }
    it->second->slave->config().advanceGroups(position);
    return true;
}

void GhostSync::forgetAll() {
    std::lock_guard<SimpleRWLock> lk(_lock);
    _ghostCache.clear();
}

// Counts records not yet tied to a member too.
std::size_t GhostSync::trackedCount() {
    SimpleRWLock::SharedGuard lk(_lock);
    return _ghostCache.size();
}

void GhostSync::percolate(const OID& rid, const OpTime& position) {
    std::shared_ptr<GhostSlave> record;
    {
        SimpleRWLock::SharedGuard lk(_lock);
        const auto it = _ghostCache.find(rid);
        if (it == _ghostCache.end()) {
            if (sixteenth(percolateNoEntry))
                log() << RamLog::get("rs") << "couldn't percolate slave " << rid.toString() << " no entry";
            return;
        }
        // The copied pointer keeps the record and its reader alive if forgetAll clears the map
        // during the network work below.
        record = it->second;
        if (!record->init) {
            if (sixteenth(percolateNotInit))
                log() << RamLog::get("rs") << "couldn't percolate slave " << rid.toString() << " not init";
            return;
        }
    }
    // Holds because trackMember sets init only after slave, under the exclusive lock.
    verify(record->slave);
    const Member* const slave = record->slave;
    OplogReader& reader = record->reader;

    while (true) {
        // Looked up anew each round, so a retry follows a change of source, and losing the source
        // or becoming primary ends the loop.
        replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
        const Member* const target = fetcher ? fetcher->getSyncTarget() : nullptr;
        // The names are compared as well, as two Member objects may stand for one host; a member's
        // position is not relayed to itself.
        if (!target || _rs->currentState() == MemberState::kPrimary || target == slave ||
            target->fullName() == slave->fullName()) {
            LOG(1) << "replica set ghost target no good";
            return;
        }
        try {
            if (rsChaining1.shouldFail())
                failNextSocketUse();
            reader.discardDeadCursor();
            if (!reader.haveCursor()) {
                if (!reader.connectAsChainedMember(rid, static_cast<int>(slave->id()), target->fullName())) {
                    sleepsecs(1);
                    continue;
                }
                if (rsChaining2.shouldFail())
                    failNextSocketUse();
                // Runs only when there is no cursor; otherwise reading goes on from the existing
                // one.
                reader.tailingQueryTimestampsFrom(kGhostOplogNS, position);
                if (!reader.haveCursor()) {
                    sleepsecs(1);
                    continue;
                }
            }
            LOG(1) << RamLog::get("rs") << "replSet last: " << record->last.toString() << " to "
                   << position.toString();
            if (record->last > position)
                return;
            // Reads until an entry lies beyond position. With last at 10, position 12 and entries
            // 11, 12 and 13 to come, it stops after 13; a repeated call for 12 then returns at the
            // check above, while one for 13 reads on.
            while (record->last <= position) {
                if (rsChaining3.shouldFail())
                    failNextSocketUse();
                // Nothing more to read for now: the record keeps its reader and last for the next
                // call.
                if (!reader.more())
                    return;
                record->last = opTimeOf(reader.nextSafe().getField("ts"));
            }
            LOG(2) << RamLog::get("rs") << "now last is " << record->last.toString();
            return;
        } catch (const DBException& e) {
            log() << RamLog::get("rs") << "replSet ghost sync error: " << e.what() << " for " << slave->fullName();
            reader.resetConnection();
        }
    }
}

}  // namespace telvo
