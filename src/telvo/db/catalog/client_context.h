// Client::Context: the scope in which one thread works on one namespace.
// While it is open the thread's Client knows its current database and
// namespace, the current-operation record carries the namespace, and when
// it closes the time spent inside is added to the usage statistics. Contexts
// nest: each restores, when it closes, the context that was current when it
// opened.
//
// Client::ReadContext and Client::WriteContext pair a database read or write
// lock with a context; the context closes before the lock is released.
//
// Scope objects on the stack of one thread; they lock nothing themselves and
// rest on the locks the caller (or the read and write contexts) hold, which
// also keep the database pointer valid for the context's life.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/timer.h"

namespace telvo {

class Database;

class Client::Context {
public:
    // The normal form: checks the caller's lock and free disk space, opens or
    // creates the database through the holder and checks the shard version.
    // UserException 14031 while write locked and the file allocator has
    // failed; message assertion 16107 without a lock covering ns.
    explicit Context(const std::string& ns,
                     const std::string& path = storageGlobalParams.dbpath,
                     bool doVersion = true);
    // The normal form, with its checks and failures, inside the timed hold
    // of timedLock, which the context closes before it is released: its
    // time is shared with the hold's as the unchecked form's below is.
    Context(const std::string& ns, const std::string& path, bool doVersion, Lock::ScopedLock& timedLock);
    // The normal form for the start of a new operation: its checks,
    // failures and lookup, then the client's current-operation record is
    // reset (CurOp::reset) where the other forms enter it. The record ends
    // as an opening followed by a reset leaves it, since a reset clears all
    // that an entry sets; relocked enters it as the other forms do. The
    // oplog's appliers open one for every entry they apply.
    struct NewOperation {};
    Context(const std::string& ns, NewOperation);
    // For a database the caller holds open (not null); checks the shard
    // version, not the locks or the disk space.
    Context(const std::string& path, const std::string& ns, Database* db);
    // For a database the caller holds (may be null): no checks, and the
    // current-operation record is not told. The context names ns itself
    // rather than a copy, so ns must outlive it: the oplog writers open one
    // for every entry they write. A temporary cannot be given.
    Context(const std::string& ns, Database* db);
    Context(std::string&& ns, Database* db) = delete;
    // The unchecked form inside the timed hold of timedLock, which the
    // context closes before it is released: the context's time runs from
    // the start of that hold, and the reading that ends it also ends the
    // hold's time, so that one reading of the cycle counter serves each
    // end of both. A hold that is not timed leaves the context its own
    // readings.
    Context(const std::string& ns, Database* db, Lock::ScopedLock& timedLock);
    Context(std::string&& ns, Database* db, Lock::ScopedLock& timedLock) = delete;

    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Database* db() const {
        return _db;
    }
    const char* ns() const {
        return _ns->c_str();
    }
    const std::string& path() const {
        return *_path;
    }
    bool justCreated() const {
        return _justCreated;
    }

    // The context's path is path and its namespace is db or begins with db
    // followed by a '.'.
    bool inDB(const std::string& db, const std::string& path) const;

    // The lock is being given up for a while: the database may close
    // meanwhile, so the context forgets it until relocked finds it again.
    void unlocked() {
        _db = nullptr;
    }
    // The lock is held again: the context's checks and lookup run anew.
    void relocked() {
        finishInit();
    }

    // Forgets the namespace and the database (the database is closing).
    void _clear() {
        _ownNs.clear();
        _ns = &_ownNs;
        _db = nullptr;
    }

private:
    // The timing of an unchecked context: its timer, and the hold whose time
    // ends with the context's, or null.
    struct Timing {
        CycleTimer timer;
        Lock::ScopedLock* timedLock;
    };
    // From the start of timedLock's hold when that hold is timed, else from
    // now with no hold to end.
    static Timing timingWithin(Lock::ScopedLock& timedLock);
    // Both unchecked forms.
    Context(const std::string& ns, Database* db, const Timing& timing);
    // Every normal form; a new operation's resets the record rather than
    // entering it.
    Context(const std::string& ns, const std::string& path, bool doVersion, const Timing& timing,
            bool newOperation = false);

    void finishInit(bool newOperation = false);
    void checkNotStale() const;
    // The client's current context becomes this one; the operation record
    // is told.
    void enter();

    // The path names the global data path itself when the context was made
    // for it (every context of a request, the oplog writer's one per entry),
    // and a copy otherwise: a context is made for every write, and the
    // global path is set before any database opens.
    const std::string* pathFor(const std::string& path);

    Client* const _client;
    Context* const _oldContext;
    std::string _otherPath;
    const std::string* const _path;
    bool _justCreated = false;
    const bool _doVersion;
    // The namespace: the caller's own string for the unchecked form, the
    // copy beside it otherwise.
    std::string _ownNs;
    const std::string* _ns;
    Database* _db = nullptr;
    // Every context of every request is timed, the oplog writer's one per
    // entry among them: on the cycle counter.
    CycleTimer _timer;
    // The hold whose time ends with the context's, or null.
    Lock::ScopedLock* _timedLock = nullptr;
};

class Client::ReadContext {
public:
    // Takes the database read lock; a database not open yet is opened under
    // a temporary global write lock (UserException 15928 inside a nested
    // lock).
    explicit ReadContext(const std::string& ns, const std::string& path = storageGlobalParams.dbpath);
    ~ReadContext();

    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;

    Context& ctx() {
        return *_c;
    }

private:
    // In place: a read opens both for every request.
    std::optional<Lock::DBRead> _lk;
    std::optional<Context> _c;
};

class Client::WriteContext {
public:
    explicit WriteContext(const std::string& ns, const std::string& path = storageGlobalParams.dbpath);

    WriteContext(const WriteContext&) = delete;
    WriteContext& operator=(const WriteContext&) = delete;

    Context& ctx() {
        return _c;
    }

private:
    Lock::DBWrite _lk;
    Context _c;
};

}  // namespace telvo
