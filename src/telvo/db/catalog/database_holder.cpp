#include "telvo/db/catalog/database_holder.h"

#include <atomic>
#include <cstdint>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Above this many open databases under one path every opening is logged.
constexpr std::size_t kManyOpenDatabases = 40;
// The longest database name the namespace layer accepts, in bytes.
constexpr std::size_t kMaxNamespaceLayerDbName = 64;
constexpr std::string_view kInvalidDbNameChars{"\0 \"*./:<>?\\|", 12};

bool validForNamespaceLayer(const std::string& db) {
    if (db.empty() || db.size() > kMaxNamespaceLayerDbName)
        return false;
    return db.find_first_of(kInvalidDbNameChars) == std::string::npos;
}

// Counts the holders made and the databases forgotten, in every holder: a
// database a thread found stays registered under its name while the count
// has not moved.
std::atomic<std::uint64_t> holderChanges{0};

// The database the thread's last lookup found, with the count at the time.
// A thread looks up the same database again and again (every statement of a
// write batch opens a context); a lookup that finds it here takes neither
// the holder's mutex nor its maps.
struct LastFoundDatabase {
    const DatabaseHolder* holder = nullptr;
    std::uint64_t changes = 0;
    std::string path;
    std::string name;
    Database* db = nullptr;
};
thread_local LastFoundDatabase lastFound;

// The database of the name under the path that the thread found last in
// holder, when the count still reads changes; else null.
Database* rememberedDatabase(const DatabaseHolder* holder, std::uint64_t changes, std::string_view name,
                             const std::string& path) {
    // The thread's entry is reached once: every use of a thread_local of a
    // class type passes its initialization check.
    const LastFoundDatabase& last = lastFound;
    if (last.holder == holder && last.changes == changes && last.name == name && last.path == path)
        return last.db;
    return nullptr;
}

void rememberDatabase(const DatabaseHolder* holder, std::uint64_t changes, std::string_view name,
                      const std::string& path, Database* db) {
    LastFoundDatabase& last = lastFound;
    last.holder = holder;
    last.changes = changes;
    last.path = path;
    last.name = name;
    last.db = db;
}

// The database part of a namespace, unchecked.
std::string_view databasePart(const std::string& ns) {
    return std::string_view(ns).substr(0, ns.find('.'));
}

}  // namespace

DatabaseHolder::DatabaseHolder() {
    holderChanges.fetch_add(1, std::memory_order_acq_rel);
}

DatabaseHolder& globalDatabaseHolder() {
    static DatabaseHolder* const holder = new DatabaseHolder;
    return *holder;
}

std::string DatabaseHolder::_todb(const std::string& ns) {
    const auto dot = ns.find('.');
    if (dot == std::string::npos) {
        uassert(13074, "db name can't be empty", !ns.empty());
    } else {
        uassert(13075, "db name can't be empty", dot != 0);
    }
    std::string db = dot == std::string::npos ? ns : ns.substr(0, dot);
    uassert(13280, "invalid db name: " + ns, validForNamespaceLayer(db));
    return db;
}

Database* DatabaseHolder::get(const std::string& ns, const std::string& path) {
    // As in getOrCreate: a remembered database's name passed _todb's checks
    // when it opened, and a count unchanged under the caller's lock means it
    // is registered still; every other namespace takes the plain road.
    const std::string_view name = databasePart(ns);
    const std::uint64_t changes = holderChanges.load(std::memory_order_acquire);
    if (Database* remembered = rememberedDatabase(this, changes, name, path)) {
        Lock::assertAtLeastReadLocked(ns);
        return remembered;
    }
    Database* const found = getFromMaps(ns, path);
    if (found)
        rememberDatabase(this, changes, name, path, found);
    return found;
}

Database* DatabaseHolder::getFromMaps(const std::string& ns, const std::string& path) {
    std::lock_guard<std::mutex> lk(_m);
    Lock::assertAtLeastReadLocked(ns);
    const auto p = _paths.find(path);
    if (p == _paths.end())
        return nullptr;
    const auto d = p->second.find(_todb(ns));
    return d == p->second.end() ? nullptr : d->second;
}

bool DatabaseHolder::isLoaded(const std::string& ns, const std::string& path) {
    Lock::assertWriteLocked(ns);
    std::lock_guard<std::mutex> lk(_m);
    const auto p = _paths.find(path);
    return p != _paths.end() && p->second.count(_todb(ns)) != 0;
}

Database* DatabaseHolder::getOrCreate(const std::string& ns, const std::string& path, bool& justCreated) {
    {
        // Every registered name passed _todb's checks when its database
        // opened, so a namespace whose database is open would pass them
        // again: the open database is found before they run, and an unknown
        // name meets them, in their order, below.
        const std::string_view name = databasePart(ns);
        // Forgetting a database takes the global write lock, which the
        // caller's lock excludes: a count unchanged since the last lookup
        // means the database found then is registered still.
        const std::uint64_t changes = holderChanges.load(std::memory_order_acquire);
        if (Database* remembered = rememberedDatabase(this, changes, name, path)) {
            Lock::assertAtLeastReadLocked(ns);
            justCreated = false;
            return remembered;
        }
        std::lock_guard<std::mutex> lk(_m);
        const auto p = _paths.find(path);
        if (p != _paths.end()) {
            const auto d = p->second.find(name);
            if (d != p->second.end()) {
                Lock::assertAtLeastReadLocked(ns);
                justCreated = false;
                rememberDatabase(this, changes, name, path, d->second);
                return d->second;
            }
        }
    }
    const std::string dbname = _todb(ns);
    {
        std::lock_guard<std::mutex> lk(_m);
        Lock::assertAtLeastReadLocked(ns);
        DBs& m = _paths[path];
        const auto d = m.find(dbname);
        if (d != m.end()) {
            justCreated = false;
            return d->second;
        }

        const bool cant = !Lock::isWriteLocked(ns);
        if (globalLogLevel() >= 1 || m.size() > kManyOpenDatabases || cant) {
            log() << "opening db: " << (path == storageGlobalParams.dbpath ? std::string() : path) << ' '
                  << dbname;
        }
        massert(15927,
                "can't open database in a read lock. if db was just closed, consider retrying the "
                "query. might otherwise indicate an internal error",
                !cant);
    }

    cc().writeHappened();

    // Constructed without the mutex: the constructor lists the open
    // databases itself.
    Database* db = new Database(dbname.c_str(), justCreated, path);

    std::lock_guard<std::mutex> lk(_m);
    DBs& m = _paths[path];
    verify(m[dbname] == nullptr);
    m[dbname] = db;
    return db;
}

void DatabaseHolder::erase(const std::string& ns, const std::string& path) {
    std::lock_guard<std::mutex> lk(_m);
    verify(Lock::isW());
    _paths[path].erase(_todb(ns));
    holderChanges.fetch_add(1, std::memory_order_acq_rel);
}

bool DatabaseHolder::closeAll(const std::string& path, BSONObjBuilder& result, bool force) {
    log() << "DatabaseHolder::closeAll path:" << path;
    verify(Lock::isW());
    getDur().commitNow();

    // The global write lock keeps every other thread out of the maps.
    std::set<std::string> names;
    for (const auto& [name, db] : _paths[path]) {
        wassert(db->path() == path);
        names.insert(name);
    }

    if (Client::Context* current = cc().getContext())
        current->_clear();

    BSONArrayBuilder closed(result.subarrayStart("dbs"));
    int nNotClosed = 0;
    for (const std::string& name : names) {
        LOG(2) << "DatabaseHolder::closeAll path:" << path << " name:" << name;
        Client::Context ctx(name, path);
        if (!force && BackgroundOperation::inProgressForDatabase(name)) {
            log() << "WARNING: can't close database " << name
                  << " because a bg job is in progress - try killOp command";
            ++nNotClosed;
            continue;
        }
        Database::closeDatabase(name, path);
        closed.append(name);
    }
    closed.done();
    if (nNotClosed)
        result.append("nNotClosed", nNotClosed);
    return true;
}

void DatabaseHolder::getAllShortNames(std::set<std::string>& all) const {
    std::lock_guard<std::mutex> lk(_m);
    for (const auto& [path, dbs] : _paths) {
        for (const auto& [name, db] : dbs)
            all.insert(name);
    }
}

}  // namespace telvo
