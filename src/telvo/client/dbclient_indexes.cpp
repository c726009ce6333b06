// The index operations of DBClientWithCommands.
#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

// Joins each field name and its value with underscores, so {a: 1, b: -1} becomes "a_1_b_-1".
// Numbers are cut to integers, so {x: 1.5} and {x: 1} share the name "x_1". Values that are
// neither number nor string add nothing and leave the underscore, as in "a_".
std::string DBClientWithCommands::genIndexName(const BSONObj& keys) {
    std::string name;
    bool first = true;
    BSONObjIterator i(keys);
    while (i.hasMore()) {
        const BSONElement f = i.next();
        if (!first)
            name += '_';
        first = false;
        name += f.fieldName();
        name += '_';
        if (f.isNumber())
            name += std::to_string(f.numberInt());
        else if (f.type() == String)
            name += f.valuestr();
    }
    return name;
}

// Returns true when the description was sent and acknowledged, false when the cache already knows
// it.
bool DBClientWithCommands::ensureIndex(const std::string& ns, BSONObj keys, bool unique,
                                       const std::string& name, bool cache, bool background, int v, int ttl) {
    BSONObjBuilder toSave;
    toSave.append("ns", ns);
    toSave.append("key", keys);
    const std::string indexName = name.empty() ? genIndexName(keys) : name;
    toSave.append("name", indexName);
    // Only namespace and name form the key. A later call that differs in unique, ttl or v but has
    // the same name is treated as already done.
    const std::string cacheKey = ns + "--" + indexName;
    if (v >= 0)
        toSave.append("v", v);
    if (unique)
        toSave.append("unique", true);
    if (background)
        toSave.append("background", true);
    // Checked even when cache is false; that flag only decides whether a new index is added.
    if (_seenIndexes.count(cacheKey))
        return false;
    if (ttl > 0)
        toSave.append("expireAfterSeconds", ttl);

    // The insert brings back no result, so the getLastError call must follow it directly to learn
    // its outcome.
    insert(nsIndexNamespace(ns), toSave.obj());
    // Remembered only once the server acknowledges the description, so that
    // a refused one is sent again by the next call.
    const std::string error = getLastError();
    uassert(ErrorCode::CannotCreateIndex, "ensureIndex failed: " + error, error.empty());
    if (cache)
        _seenIndexes.insert(cacheKey);
    return true;
}

void DBClientWithCommands::resetIndexCache() {
    _seenIndexes.clear();
}

std::unique_ptr<DBClientCursor> DBClientWithCommands::getIndexes(const std::string& ns) {
    BSONObjBuilder b;
    b.append("ns", ns);
    return query(nsIndexNamespace(ns), b.obj(), 0, 0, nullptr, 0, 0);
}

void DBClientWithCommands::dropIndex(const std::string& ns, const std::string& indexName) {
    BSONObjBuilder b;
    b.append("deleteIndexes", nsStrictCollectionPart(ns));
    b.append("index", indexName);
    BSONObj info;
    if (!runCommand(nsStrictDatabasePart(ns), b.obj(), info)) {
        LOG(_logLevel) << "dropIndex failed: " << info;
        uassertFailed(10007, "dropIndex failed");
    }
    // Empties the entries of all namespaces, which costs at most a repeated description later. A
    // failed drop has thrown before this point and leaves the cache as it was.
    resetIndexCache();
}

// Finds only indexes that carry the generated name; one created under an explicit name has to be
// dropped by that name.
void DBClientWithCommands::dropIndex(const std::string& ns, BSONObj keys) {
    dropIndex(ns, genIndexName(keys));
}

void DBClientWithCommands::dropIndexes(const std::string& ns) {
    BSONObjBuilder b;
    b.append("deleteIndexes", nsStrictCollectionPart(ns));
    b.append("index", "*");
    BSONObj info;
    uassert(10008, "dropIndexes failed", runCommand(nsStrictDatabasePart(ns), b.obj(), info));
    resetIndexCache();
}

void DBClientWithCommands::reIndex(const std::string& ns) {
    // The server rebuilds the indexes in place: nothing is dropped by the
    // client, so a failure part-way cannot lose an index description.
    BSONObjBuilder b;
    b.append("reIndex", nsStrictCollectionPart(ns));
    BSONObj info;
    if (!runCommand(nsStrictDatabasePart(ns), b.obj(), info)) {
        // A reply without a code yields 0 here, which is replaced by UnknownError so that a
        // failure is never thrown with code 0.
        const int code = info.getField("code").numberInt();
        uassertFailed(code != 0 ? code : static_cast<int>(ErrorCode::UnknownError),
                      "reIndex failed: " + info.toString());
    }
    resetIndexCache();
}

}  // namespace telvo
