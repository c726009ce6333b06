/*
 * Gives a thread its Client, keeps the clients in one process-wide set and answers questions about
 * them. initThread makes the client, which enters the set in its constructor, and installs it in
 * two thread-local places: a holder that owns it and a plain pointer for quick lookup. It goes
 * again through releaseInstalled, called by detachThread or by the holder's destructor when the
 * thread ends. Code that walks or changes the set does so through LockedRegistry, which holds
 * clientsMutex. Once the process is exiting, a leaving client must not wait for that mutex, so it
 * queues its removal for the next holder.
 */
#include "telvo/db/operation/client.h"

#include <unordered_set>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/net/message_port.h"

namespace telvo {

// Both objects are made on the heap and never deleted, so threads that end while static objects
// are being destroyed still find them.
mutex& Client::clientsMutex = *new mutex("clientsMutex");
std::set<Client*>& Client::clients = *new std::set<Client*>;

namespace {

// A yielding operation sleeps at most this long, and this long when its
// own operation must stop.
constexpr int kMaxYieldMicros = 1000000;
constexpr int kInterruptedYieldMicros = 100;
// Waiting clients counted before the walk stops, unless an exact count is
// asked for.
constexpr int kYieldCountLimit = 100;
// A waiting reader adds ten microseconds to the suggested yield and a waiting writer one: 2
// writers and 3 readers make 32.
constexpr int kReadersWeight = 10;

// Clients that left the registry without its mutex while the process was
// exiting, for the next walker to drop. Nodes are pushed without a lock
// and taken all at once under clientsMutex.
struct PendingRemoval {
    // Used as a key to erase from the set and not followed there, so the entry does not depend on
    // the client's contents.
    Client* client;
    PendingRemoval* next;
};
std::atomic<PendingRemoval*> pendingRemovals{nullptr};

// The registered hooks; null while none are.
constinit RegisteredHook<ClientSessionHooks*> sessionHooks;

}  // namespace

// Does not own the client; _threadHolder does. initThread and releaseInstalled must keep the two
// in step.
constinit thread_local Client* client_detail::currentClientSlot = nullptr;
using client_detail::currentClientSlot;

ClientSessionHooks* setClientSessionHooks(ClientSessionHooks* hooks) {
    return sessionHooks.set(hooks);
}

// The hooks that made a session also free it, so they must still be registered when it goes; with
// none registered the session is left undeleted.
void ClientSessionDeleter::operator()(AuthenticationSession* session) const {
    if (ClientSessionHooks* const hooks = sessionHooks.get())
        hooks->deleteSession(session);
}

void ClientSessionDeleter::operator()(AuthorizationSession* session) const {
    if (ClientSessionHooks* const hooks = sessionHooks.get())
        hooks->deleteSession(session);
}

// ---- ClientBasic ----

ClientBasic::ClientBasic(AbstractMessagingPort* messagingPort) : _messagingPort(messagingPort) {}

// The explicit resets fix the order, whatever order the members are declared in: the authorization
// session goes first. This runs after the body of ~Client, also when that returns early during
// shutdown.
ClientBasic::~ClientBasic() {
    _authorizationSession.reset();
    _authenticationSession.reset();
}

HostAndPort ClientBasic::getRemote() const {
    // A client may be made without a port, so callers must know that this one has a connection.
    verify(_messagingPort);
    return _messagingPort->remote();
}

void ClientBasic::resetAuthenticationSession(AuthenticationSession* newSession) {
    _authenticationSession.reset(newSession);
}

// The caller receives the session held so far and nothing is deleted, unlike
// resetAuthenticationSession, which frees the old one.
void ClientBasic::swapAuthenticationSession(OwnedAuthenticationSession& other) {
    _authenticationSession.swap(other);
}

AuthorizationSession* ClientBasic::getAuthorizationSession() const {
    massert(16481, "No AuthorizationManager has been set up for this connection",
            _authorizationSession != nullptr);
    return _authorizationSession.get();
}

void ClientBasic::setAuthorizationSession(AuthorizationSession* authorizationSession) {
    // Ownership is taken before the check, so that a session refused with 16477 is freed when the
    // assertion throws.
    std::unique_ptr<AuthorizationSession, ClientSessionDeleter> session(authorizationSession);
    massert(16477, "An AuthorizationManager has already been set up for this connection",
            _authorizationSession == nullptr);
    _authorizationSession = std::move(session);
}

// ---- the registry ----

Client::LockedRegistry::LockedRegistry() : _guard(Client::clientsMutex) {
    // The guard already holds the mutex here. Taking the whole list in one exchange leaves pushers
    // free to start a new one, and its acquire side pairs with their release, so the nodes' fields
    // are visible.
    PendingRemoval* pending = pendingRemovals.exchange(nullptr, std::memory_order_acq_rel);
    while (pending) {
        Client::clients.erase(pending->client);
        PendingRemoval* next = pending->next;
        delete pending;
        pending = next;
    }
}

// Pushes a node without a lock. A failed exchange writes the current head into node->next, so the
// loop needs no body: the next try already links to the right node.
void Client::leaveRegistryWhileExiting() {
    auto* node = new PendingRemoval{this, pendingRemovals.load(std::memory_order_relaxed)};
    while (!pendingRemovals.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    // Set although the set still holds the pointer until the next walk; it keeps the client from
    // being queued a second time.
    _inRegistry = false;
}

// ---- lifecycle ----

Client::Client(std::string desc, AbstractMessagingPort* messagingPort)
    : ClientBasic(messagingPort),
      _connectionId(messagingPort ? messagingPort->connectionId() : 0),
      _desc(std::move(desc)) {
    // The operation record is in place before the client enters the registry, so a walker that
    // finds the client finds its record too.
    _curOp.store(new CurOp(this), std::memory_order_release);
    LockedRegistry registry;
    clients.insert(this);
    _inRegistry = true;
}

Client::~Client() {
    _god = false;

    if (inShutdown()) {
        // Another thread may hold clientsMutex for the rest of the process's
        // life; the records stay, as a walk under way may still read them.
        if (_inRegistry)
            leaveRegistryWhileExiting();
        return;
    }

    if (_inRegistry) {
        LockedRegistry registry;
        // The client leaves the registry before its records are deleted, so a later walk cannot
        // reach a record that is gone.
        clients.erase(this);
        _inRegistry = false;
    }
    // Each record's destructor makes its parent the top; the bottom record
    // has none, so the pointer stops changing once it is gone.
    for (;;) {
        // With an inner record over an outer one, deleting the inner makes the outer the top;
        // deleting the outer leaves the pointer as it was, and the comparison ends the loop.
        CurOp* top = curop();
        if (!top)
            break;
        delete top;
        if (curop() == top)
            break;
    }
    _curOp.store(nullptr, std::memory_order_release);
}

// Takes the client out of the registry but keeps its records. While the process is exiting it
// leaves the registration alone, and releaseInstalled then queues the removal instead.
bool Client::shutdown() {
    _shutdown = true;
    if (inShutdown())
        return false;
    if (_inRegistry) {
        LockedRegistry registry;
        clients.erase(this);
        _inRegistry = false;
    }
    return false;
}

thread_local Client::ThreadHolder Client::_threadHolder;

// Covers threads that end without detachThread; after detachThread the holder is empty and nothing
// is left to do.
Client::ThreadHolder::~ThreadHolder() {
    if (client)
        releaseInstalled();
}

void Client::releaseInstalled() {
    Client* client = _threadHolder.client;
    // Emptied first, so that the holder's destructor cannot release the same client again at
    // thread end.
    _threadHolder.client = nullptr;
    if (client) {
        if (inShutdown() && client->_inRegistry) {
            // Another thread may hold clientsMutex for the rest of the
            // process's life, or walk the registry right now: the client
            // leaves it without waiting and its memory is left alone.
            client->_shutdown = true;
            client->leaveRegistryWhileExiting();
        } else {
            delete client;
        }
    }
    // Cleared last: while the client's destructor runs, code it calls can still find the current
    // client.
    currentClientSlot = nullptr;
}

Client& Client::initThread(const char* description, AbstractMessagingPort* messagingPort) {
    if (currentClientSlot)
        verifyFailed("currentClient.get() == 0", TELVO_SOURCE_FILE, __LINE__);

    std::string fullDesc = description;
    // A connection's thread is told apart by number: "conn" with connection id 12 becomes
    // "conn12".
    if (messagingPort && fullDesc == "conn")
        fullDesc += std::to_string(messagingPort->connectionId());
    setThreadName(fullDesc);

    Client* client = new Client(fullDesc, messagingPort);
    // Installed before lastError and the session hooks are called, so that they run with a current
    // client. If no hooks are registered, the client has no authorization session and
    // getAuthorizationSession raises 16481.
    _threadHolder.client = client;
    currentClientSlot = client;

    lastError.initThread();
    if (ClientSessionHooks* const hooks = sessionHooks.get())
        client->setAuthorizationSession(hooks->newAuthorizationSession());
    return *client;
}

// Undoes initThread, which must have run on this thread. The name is passed in because initThread
// replaced the thread's earlier one without keeping it.
void Client::detachThread(const std::string& earlierThreadName) {
    Client* client = currentClientSlot;
    if (!client)
        verifyFailed("currentClient.get() != 0", TELVO_SOURCE_FILE, __LINE__);
    lastError.reset(nullptr);
    client->shutdown();
    releaseInstalled();
    setThreadName(earlierThreadName);
}

// ---- questions about all clients ----

int Client::suggestedYieldMicros(int* writers, int* readers, bool needExact) {
    int numWriters = 0;
    int numReaders = 0;
    {
        // The block ends the lock before the interrupt check and the arithmetic, which need no
        // registry.
        LockedRegistry registry;
        for (Client* client : registry.clients()) {
            const LockState& ls = client->lockState();
            if (ls.lockPending() || ls.lockPendingBatchWriter()) {
                if (ls.hasAnyWriteLock())
                    ++numWriters;
                else
                    ++numReaders;
            }
            // Tested after counting, so an inexact walk stops at 101 clients; its result is then
            // at most 1010 microseconds, when all of them are readers.
            if (numWriters + numReaders > kYieldCountLimit && !needExact)
                break;
        }
    }
    if (writers)
        *writers = numWriters;
    if (readers)
        *readers = numReaders;

    // In 64 bits: 10 times a count of readers may pass the range of int.
    const long long weighted = numWriters + static_cast<long long>(kReadersWeight) * numReaders;
    int micros = weighted < kMaxYieldMicros ? static_cast<int>(weighted) : kMaxYieldMicros;
    if (!killCurrentOp.checkForInterruptNoAssert().empty())
        micros = kInterruptedYieldMicros;
    return micros;
}

// Counts at least once, even with a limit of 0, and returns alike whether the queue emptied or the
// time ran out. The inexact count is enough, as stopping early cannot turn a waiting client into a
// count of zero.
void Client::waitForPendingLockRequests(long long limitMillis) {
    const long long deadline = monotonicMillis() + limitMillis;
    int writers = 0;
    int readers = 0;
    for (;;) {
        suggestedYieldMicros(&writers, &readers);
        if (writers + readers == 0 || monotonicMillis() >= deadline)
            return;
        sleepmicros(50);
    }
}

int Client::countActiveClients(int& writers, int& readers) {
    writers = 0;
    readers = 0;
    LockedRegistry registry;
    for (Client* client : registry.clients()) {
        const CurOp* op = client->curop();
        if (!op || !op->active())
            continue;
        const LockState& ls = client->lockState();
        // The two lock questions are independent: a client for which both hold is counted in each
        // number and twice in the sum, and an active client without locks in neither.
        if (ls.hasAnyWriteLock())
            ++writers;
        if (ls.hasAnyReadLock())
            ++readers;
    }
    return writers + readers;
}

// ---- per client ----

bool Client::allowedToThrowPageFaultException() const {
    // A write already done in this pass would be repeated if the section ran again, so it rules
    // the exception out. The later tests require a retryable section with laps left and an
    // operation that has not yielded; having no operation record does not forbid it.
    if (_hasWrittenThisPass)
        return false;
    if (!_pageFaultRetryableSection)
        return false;
    if (_pageFaultRetryableSection->laps() >= PageFaultRetryableSection::kMaxLaps)
        return false;
    const CurOp* op = curop();
    if (op && op->numYields() > 0)
        return false;
    return true;
}

void Client::appendLastOpTime(BSONObjBuilder& b) const {
    // A replica set member reports the field even when it is null; otherwise it appears once an
    // operation time has been set.
    if (replicationFace().isReplicaSetMember() || !_lastOp.isNull())
        b.appendTimestamp("lastOp", _lastOp.asULL());
}

void Client::recordHandshake(const BSONObj& handshake) {
    const BSONElement id = handshake.firstElement();
    // An empty handshake has no first element, and its end marker has type 0, which fails here
    // before anything is stored.
    verify(id.type());

    BSONObjBuilder remoteId;
    remoteId.appendAs(id, "_id");
    _remoteId = remoteId.obj();

    // The new fields first, in their order; then the fields of earlier
    // handshakes that this one does not repeat.
    BSONObjBuilder merged;
    // Names decide which value survives: earlier fields a:1, b:2 and new fields b:3, c:4 after the
    // id merge to b:3, c:4, a:1.
    std::unordered_set<std::string> names;
    BSONObjIterator fresh(handshake);
    // Passes over the id, which is kept in _remoteId and not among the merged fields.
    fresh.next();
    while (fresh.hasMore()) {
        const BSONElement e = fresh.next();
        names.insert(e.fieldName());
        merged.append(e);
    }
    BSONObjIterator earlier(_handshake);
    while (earlier.hasMore()) {
        const BSONElement e = earlier.next();
        if (!names.count(e.fieldName()))
            merged.append(e);
    }
    // Replaced after the loop, because the iterator over the earlier fields reads the old object.
    _handshake = merged.obj();

    ReplicationFace& replication = replicationFace();
    // Looks at the new handshake, not the merged one, so a member number from an earlier handshake
    // is not associated again.
    if (replication.isReplicaSetMember() && handshake.hasFieldNamed("member")) {
        const BSONElement member = handshake.getField("member");
        member.checkType(NumberInt);
        replication.associateSlave(_remoteId, member.numberInt());
    }
}

std::string Client::operationRemoteAddress(bool includePort) const {
    const CurOp* op = curop();
    if (!op)
        return "";
    return op->getRemote().toString(includePort);
}

std::string Client::currentOpText() const {
    CurOp* op = curop();
    if (!op)
        return "";
    return op->info().jsonString(Extended, 0);
}

bool hasCurrentClient() {
    return currentClientSlot != nullptr;
}

// For code that cannot work without a client: it fails the verify where currentClient would hand
// back null.
Client& requireClient() {
    Client* c = currentClientSlot;
    verify(c);
    return *c;
}

// Tells two cases apart: "no client" for a thread without one, and empty text for a client that
// has no operation record.
std::string currentClientStateText() {
    Client* client = currentClient();
    if (!client)
        return "no client";
    return client->currentOpText();
}

}  // namespace telvo
