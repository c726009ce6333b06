// DatabaseHolder: the process's one registry of open databases, by data
// directory path and database name. The operation context reaches every
// database through it; it constructs a database on first use and forgets
// it when the database is closed (Database::closeDatabase deletes it).
//
// Its mutex guards only the maps and is a leaf: no database is constructed
// or closed, and no other lock taken, while it is held. Opening needs the
// write lock covering the namespace (global or database), lookups at least a
// read lock, removal and closing the global write lock. Each thread
// remembers the last database its get or getOrCreate found, which it
// answers again without the mutex until some database is forgotten.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;
class Database;

class DatabaseHolder {
public:
    DatabaseHolder();
    DatabaseHolder(const DatabaseHolder&) = delete;
    DatabaseHolder& operator=(const DatabaseHolder&) = delete;

    // The open database of the namespace under the path, or null. Needs at
    // least a read lock of the namespace; an invalid name is _todb's
    // exception.
    Database* get(const std::string& ns, const std::string& path);
    // get's answer read from the maps under the mutex, with nothing
    // remembered: the plain road that get, which answers the thread's last
    // database found again without the mutex, must agree with.
    Database* getFromMaps(const std::string& ns, const std::string& path);
    // Whether the database of the namespace is open under the path. Needs
    // the write lock of that database or the global one (message assertion
    // 16105 otherwise).
    bool isLoaded(const std::string& ns, const std::string& path);

    // The open database, or a newly opened one (justCreated true). Opening
    // without a write lock covering the namespace is message assertion
    // 15927; the database's own refusals propagate and nothing is
    // registered.
    Database* getOrCreate(const std::string& ns, const std::string& path, bool& justCreated);

    // Forgets the database of the name under the path (global write lock).
    void erase(const std::string& ns, const std::string& path);

    // Closes every database open under the path, except (unless forced)
    // those with a background operation running; lists the closed ones in
    // "dbs" and the count of the others in "nNotClosed". Always true.
    bool closeAll(const std::string& path, BSONObjBuilder& result, bool force);

    // The names of the databases open under any path.
    void getAllShortNames(std::set<std::string>& all) const;

    // The database name of a namespace: UserException 13074 or 13075 for an
    // empty one, 13280 for one the namespace layer cannot use.
    static std::string _todb(const std::string& ns);

private:
    // Transparent, so that a namespace's database name is looked up as a
    // part of the namespace, with no string of its own.
    using DBs = std::map<std::string, Database*, std::less<>>;

    mutable std::mutex _m;
    std::map<std::string, DBs> _paths;
};

DatabaseHolder& globalDatabaseHolder();

}  // namespace telvo
