// SyncSourceFeedback: reports upstream, to this member's sync source, how far
// this member and the members that sync through it (chained members) have
// applied the oplog. Its thread "SyncSourceFeedbackThread" keeps one
// connection to the current sync source and sends "replSetUpdatePosition" in
// two forms: a handshake per member it speaks for ({replSetUpdatePosition: 1,
// handshake: {handshake: <identity>, member: <id>, config: <entry>}}) and an
// update carrying every known position ({replSetUpdatePosition: 1, optimes:
// [{_id, optime, config}, ...]}, in identity order). A source that answers
// the handshake with "no such cmd" is an older server: the feedback then
// connects its legacy reader with the "handshake" command, through which the
// notifier reads the source's oplog, and chained positions go upstream by
// the ghost tracker.
//
// One per process, registered on the replica-set object as its
// SyncSourceFeedbackChannel. Locks: stateMutex before upstreamMutex; the
// thread holds both across its network calls, as connectToTarget does.
// acceptsUpdates is written under both and read without a lock. The identity
// document is written by loadIdentity before the thread starts and read
// without a lock afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/repl/replset/rs_services.h"
#include "telvo/util/background.h"

namespace telvo {

class DBClientConnection;
class GhostSync;
class Member;
class OplogReader;

class SyncSourceFeedback : public BackgroundJob, public SyncSourceFeedbackChannel {
public:
    // The member being synced from now; the fetcher's sync target unless
    // another is installed (tests).
    using SyncTarget = std::function<const Member*()>;

    // Chained positions that the upstream cannot take go to ghost, which may
    // be null (nothing is forwarded that way).
    explicit SyncSourceFeedback(GhostSync* ghost = nullptr, SyncTarget syncTarget = SyncTarget());
    ~SyncSourceFeedback() override;

    std::string name() const override {
        return "SyncSourceFeedbackThread";
    }
    // The thread body: passes until the process ends.
    void run() override;
    // One pass of the thread: waits for something to send, then sends it.
    // False when the pass asks for a pause before the next.
    bool runPass();

    // Reads or makes this member's identity document in "local.me" (under
    // the "local" write lock); the storage errors pass to the caller.
    void loadIdentity();
    const BSONObj& identity() const {
        return _meDocument;
    }
    // Connects to member (not null); true when the connection is made and
    // the member does not take position updates, so that progress goes
    // through the legacy reader.
    bool connectToTarget(const Member* member);
    // This member's own newest applied position.
    void recordOwnPosition(const OpTime& position);
    // A chained member's position, from a position report or an oplog read.
    void percolatePosition(const OID& rid, const OpTime& position);
    // A chained member introduced itself ({_id: <identity>}, its member id).
    void registerChainedMember(const BSONObj& rid, int memberId);
    // The handshakes are sent again.
    void requestHandshake();
    bool upstreamAcceptsUpdates() const {
        return _acceptsUpdates.load();
    }
    // The reader connected with the legacy handshake; the notifier's thread
    // alone uses its cursor.
    OplogReader& legacyReader() {
        return *_legacyReader;
    }

    // ---- SyncSourceFeedbackChannel.
    void associateMember(const BSONObj& rid, int memberId) override {
        registerChainedMember(rid, memberId);
    }
    void forwardPosition(const OID& rid, const OpTime& last) override {
        percolatePosition(rid, last);
    }
    bool upstreamSupportsUpdatePosition() override {
        return upstreamAcceptsUpdates();
    }
    void requestHandshakeForwarding() override {
        requestHandshake();
    }

private:
    enum class Outcome { kAccepted, kRefused, kThrew };

    // Stores position for rid when newer; the caller holds neither mutex.
    void recordPosition(const OID& rid, const OpTime& position);
    // The caller holds both mutexes.
    bool openUpstream(const std::string& host);
    bool authenticateUpstream();
    void dropUpstream();
    bool sendHandshakes();
    bool sendPositions();
    // Runs cmd upstream into reply. An exception is logged after failure
    // and drops the upstream; a refusal is left to the caller.
    Outcome runUpstream(const BSONObj& cmd, const char* failure, BSONObj& reply);

    GhostSync* const _ghost;
    const SyncTarget _syncTarget;

    BSONObj _meDocument;
    const Member* _currentTarget = nullptr;
    std::unique_ptr<OplogReader> _legacyReader;
    std::unique_ptr<DBClientConnection> _upstream;
    std::atomic<bool> _acceptsUpdates{false};
    std::mutex _upstreamMutex;
    std::mutex _stateMutex;
    std::map<OID, OpTime> _positions;
    // A chained member's id and configuration entry as its handshake found
    // them; an empty entry when the handshake named no configured member.
    struct ChainedMember {
        int id = -1;
        BSONObj config;
    };
    std::map<OID, ChainedMember> _chainedMembers;
    std::condition_variable _wakeup;
    bool _positionsDirty = false;
    bool _handshakeDirty = false;
};

}  // namespace telvo
