// DBHashCmd, the command "dbHash" (old name "dbhash"): an MD5 digest of each
// collection of a database over its documents in _id order, and one digest
// of the database over those, so that two members can compare their data.
//
// Digests of "config." collections are kept in a process-wide cache, guarded
// by _cachedHashedMutex, until a write to that collection is reported
// (noteWriteForDbHash, which a write listener calls for every write). The
// command runs under the database's read lock; the cache mutex is taken
// after it, and the notice takes only the mutex.
#pragma once

#include <map>
#include <string>

#include "telvo/db/commands/commands.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class DBHashCmd final : public Command {
public:
    DBHashCmd();

    void addRequiredPrivileges(const std::string& dbname,
                               const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override;
    bool run(const std::string& dbname,
             BSONObj& cmdObj,
             int options,
             std::string& errmsg,
             BSONObjBuilder& result,
             bool fromRepl) override;

    // Whether digests of ns are cached: it begins with "config.".
    static bool isCachedNamespace(StringData ns);

    // The digest text of the current database's collection fullName; empty
    // when there is no such collection, "no _id _index" for one that has no
    // _id index and is not capped. fromCache says whether it was cached.
    std::string collectionHash(const std::string& fullName, bool* fromCache);

    // Drops the cached digest of exactly ns, if any.
    void forgetCachedHash(StringData ns);

private:
    std::map<std::string, std::string> _hashCache;
    mutex _cachedHashedMutex{"_cachedHashedMutex"};
};

// The process's dbHash command.
DBHashCmd& dbHashCmd();

// The notice of a write: forgets the cached digest of ns.
void noteWriteForDbHash(const char* op, const char* ns, const BSONObj& obj);

}  // namespace telvo
