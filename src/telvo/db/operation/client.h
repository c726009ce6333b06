// Client: who runs on the calling thread. Every thread that touches databases
// owns exactly one client record: its name, its stack of current-operation
// records (CurOp), the innermost operation context it is in, the locks it
// holds (LockState) and how it is authorized. The calling thread's record is
// found through a plain thread-local read (currentClient); all records of the
// process are also listed in one registry, Client::clients, guarded by
// Client::clientsMutex, through which the current-operation listing, kill-op
// and the yield heuristics see every thread.
//
// Ownership: the thread owns its client; a thread-exit clean-up deletes the
// client still installed when the thread ends. A client owns its operation
// records, its lock state and its sessions; it does not own its contexts, its
// transport or the thread's LastError.
//
// Thread-safety: the owning thread alone changes its client. Other threads
// read a client only while they hold clientsMutex (walk the registry with a
// Client::LockedRegistry): then the client stays in the registry and alive,
// and what they read of it (the top operation record, the lock state's
// atomics, the description) is safe to read. Lock order: clientsMutex before
// the kill-op mutex.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/db/operation/lockstate.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class AbstractMessagingPort;
class AuthenticationSession;
class AuthorizationSession;
class BSONObjBuilder;
class CurOp;
class PageFaultRetryableSection;

// ClientSessionHooks: how client records make and delete the sessions of the
// authorization area, whose types this area only declares. The authorization
// area registers its hooks once, from a static object beside the session's
// code, so that every program able to make a session has them; they live to
// the end of the process. Without them a new client gets no authorization
// session, and a session handed to a record is never deleted.
class ClientSessionHooks {
public:
    // The session initThread gives every new client; owned by the caller.
    virtual AuthorizationSession* newAuthorizationSession() = 0;
    virtual void deleteSession(AuthorizationSession* session) = 0;
    virtual void deleteSession(AuthenticationSession* session) = 0;

protected:
    ~ClientSessionHooks() = default;
};

// Installs hooks (null: none) and returns the ones they replace. Safe from
// any thread, with RegisteredHook's contract: the replaced hooks stay valid
// while a thread may still be calling them. A session is deleted through the
// hooks registered when its record lets it go, which need not be the ones
// that made it.
ClientSessionHooks* setClientSessionHooks(ClientSessionHooks* hooks);

// Deletes a session a client record owns, through the registered
// ClientSessionHooks.
struct ClientSessionDeleter {
    void operator()(AuthenticationSession* session) const;
    void operator()(AuthorizationSession* session) const;
};
using OwnedAuthenticationSession = std::unique_ptr<AuthenticationSession, ClientSessionDeleter>;

// What every connection's record has: its sessions and its transport.
class ClientBasic {
public:
    ClientBasic(const ClientBasic&) = delete;
    ClientBasic& operator=(const ClientBasic&) = delete;
    // Deletes the authorization session, then the authentication session.
    virtual ~ClientBasic();

    virtual bool hasRemote() const {
        return _messagingPort != nullptr;
    }
    // The transport's peer; failed assertion "_messagingPort" without one.
    virtual HostAndPort getRemote() const;

    AbstractMessagingPort* port() const {
        return _messagingPort;
    }

    AuthenticationSession* getAuthenticationSession() const {
        return _authenticationSession.get();
    }
    // Takes ownership, deleting the previous session.
    void resetAuthenticationSession(AuthenticationSession* newSession);
    // Exchanges the held session with the caller's, ownership included.
    void swapAuthenticationSession(OwnedAuthenticationSession& other);

    // Message assertion 16481 "No AuthorizationManager has been set up for
    // this connection" when none was set.
    AuthorizationSession* getAuthorizationSession() const;
    // Takes ownership; when one is set already, message assertion 16477 "An
    // AuthorizationManager has already been set up for this connection" and
    // the new session is deleted.
    void setAuthorizationSession(AuthorizationSession* authorizationSession);

protected:
    explicit ClientBasic(AbstractMessagingPort* messagingPort);

private:
    OwnedAuthenticationSession _authenticationSession;
    std::unique_ptr<AuthorizationSession, ClientSessionDeleter> _authorizationSession;
    AbstractMessagingPort* const _messagingPort;  // not owned; null without a connection
};

class Client : public ClientBasic {
public:
    // The operation context scopes (client_context.h).
    class Context;
    class ReadContext;
    class WriteContext;
    class LockedRegistry;

    // The registry of every client of the process, ordered by address, and
    // its mutex (named "clientsMutex"). Both are made before the entry point
    // and never destroyed, so clients that end while the process exits still
    // find them. Walk the registry through a LockedRegistry.
    static mutex& clientsMutex;
    static std::set<Client*>& clients;

    // Creates and installs the calling thread's client and names the thread
    // after the description ("conn" with a transport becomes "conn" and the
    // connection number). Failed assertion "currentClient.get() == 0" when
    // the thread already has one. The client gets the authorization session
    // of the registered ClientSessionHooks; the process's
    // AuthorizationManager must be installed before it is used (fatal
    // assertion 16842 otherwise).
    static Client& initThread(const char* description, AbstractMessagingPort* messagingPort = nullptr);

    // Takes the calling thread's client out of the registry, deletes it and
    // its LastError, and gives the thread back the earlier name. Failed
    // assertion "currentClient.get() != 0" without a client.
    static void detachThread(const std::string& earlierThreadName);

    ~Client() override;

    // Takes the client out of the registry (not while the process is
    // shutting down, when it only marks it); always false.
    bool shutdown();

    // How long a yielding operation should sleep: writers + 10 * readers
    // microseconds among the clients waiting for a lock, at most 1000000; 100
    // when the caller's operation must stop. The walk stops after 100 waiting
    // clients unless needExact. The counts are stored through the pointers
    // that are not null.
    static int suggestedYieldMicros(int* writers = nullptr, int* readers = nullptr, bool needExact = false);

    // For a yield that has given up its locks: returns once no client waits
    // for a lock any more (the waiters took theirs) or limitMillis passed,
    // so that the yielder does not take its locks back before the clients
    // it yields to had their turn.
    static void waitForPendingLockRequests(long long limitMillis);

    // Clients with an active operation that hold a write lock (writers) or a
    // read lock (readers); returns their sum.
    static int countActiveClients(int& writers, int& readers);

    bool allowedToThrowPageFaultException() const;

    // "lastOp" as a Timestamp when the process is a replica-set member or
    // the last operation time is not null.
    void appendLastOpTime(BSONObjBuilder& b) const;

    // Stores a replication peer's handshake: its first element identifies
    // the peer (failed assertion "id.type()" for an empty document); the
    // other fields replace those of earlier handshakes and keep the rest. A
    // replica-set member is told of a peer that names its "member" number.
    void recordHandshake(const BSONObj& handshake);

    // The remote address of the current operation record, with or without
    // ":port"; "" without a record.
    std::string operationRemoteAddress(bool includePort) const;
    // The JSON text of the current operation's report; "" without a record.
    std::string currentOpText() const;

    long long getConnectionId() const {
        return _connectionId;
    }
    const std::string& desc() const {
        return _desc;
    }
    const std::string& getThreadId() const {
        return _threadId;
    }

    // The top of the operation stack; its bottom record lives as long as
    // the client.
    CurOp* curop() const {
        return _curOp.load(std::memory_order_acquire);
    }
    Context* getContext() const {
        return _context;
    }

    LockState& lockState() {
        return _lockState;
    }
    const LockState& lockState() const {
        return _lockState;
    }

    const OpTime& getLastOp() const {
        return _lastOp;
    }
    void setLastOp(const OpTime& lastOp) {
        _lastOp = lastOp;
    }

    // While set, this connection's authorization checks are skipped.
    bool isGod() const {
        return _god;
    }
    // Returns the previous value.
    bool setGod(bool newValue) {
        const bool previous = _god;
        _god = newValue;
        return previous;
    }

    const BSONObj& getHandshake() const {
        return _handshake;
    }
    const BSONObj& getRemoteID() const {
        return _remoteId;
    }

    // Set by every journal write declaration of the thread; cleared when a
    // request starts.
    bool writtenThisPass() const {
        return _hasWrittenThisPass;
    }
    void writeHappened() {
        _hasWrittenThisPass = true;
    }
    void clearWrittenThisPass() {
        _hasWrittenThisPass = false;
    }

    PageFaultRetryableSection* getPageFaultRetryableSection() const {
        return _pageFaultRetryableSection;
    }
    void setPageFaultRetryableSection(PageFaultRetryableSection* section) {
        _pageFaultRetryableSection = section;
    }

private:
    friend class CurOp;

    Client(std::string desc, AbstractMessagingPort* messagingPort);

    // Takes the client out of the registry without waiting for
    // clientsMutex: the next walk of the registry drops it.
    void leaveRegistryWhileExiting();

    // Gives up the calling thread's client: deleted, or only taken out of
    // the registry while the process is exiting. The thread-local slot
    // stays set while the client is destroyed, so that the destructors of
    // its operation records still confirm kills to blocking killers.
    static void releaseInstalled();

    // Releases the client still installed when its thread ends.
    struct ThreadHolder {
        Client* client = nullptr;
        ~ThreadHolder();
    };
    static thread_local ThreadHolder _threadHolder;

    const long long _connectionId;
    std::string _threadId;
    std::atomic<CurOp*> _curOp{nullptr};
    Context* _context = nullptr;
    bool _shutdown = false;
    // Still listed in the registry; changed under clientsMutex, or by the
    // owner alone once the process is exiting.
    bool _inRegistry = false;
    const std::string _desc;
    bool _god = false;
    OpTime _lastOp;
    BSONObj _handshake;
    BSONObj _remoteId;
    bool _hasWrittenThisPass = false;
    PageFaultRetryableSection* _pageFaultRetryableSection = nullptr;
    LockState _lockState;
};

// Holds clientsMutex for its lifetime and gives the registry, from which it
// first drops the clients that left it without the mutex while the process
// was exiting. Every walk of the registry goes through one.
class Client::LockedRegistry {
public:
    LockedRegistry();
    LockedRegistry(const LockedRegistry&) = delete;
    LockedRegistry& operator=(const LockedRegistry&) = delete;

    const std::set<Client*>& clients() const {
        return Client::clients;
    }

    // For waits on a condition variable and early release.
    mutex::Guard& guard() {
        return _guard;
    }

private:
    mutex::Guard _guard;
};

namespace client_detail {
// The calling thread's client, or null; set and cleared by Client::initThread
// and Client::detachThread only.
extern constinit thread_local Client* currentClientSlot;
}  // namespace client_detail

// The calling thread's client, or null: a plain thread-local read, inline
// since every request and every privilege check asks for it.
inline Client* currentClient() {
    return client_detail::currentClientSlot;
}
inline Client* currentClientOrNull() {
    return currentClient();
}
bool hasCurrentClient();
// The calling thread's client; failed assertion "c" when there is none.
Client& requireClient();
inline Client& cc() {
    if (Client* const client = client_detail::currentClientSlot) [[likely]]
        return *client;
    return requireClient();
}

// Client::currentOpText of the calling thread's client; "no client" without
// one.
std::string currentClientStateText();

}  // namespace telvo
