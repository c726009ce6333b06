/*
 * Computes an MD5 digest for each collection of a database, combines them into one database
 * digest, and drops cached digests when a write is reported. DBHashCmd::run sorts the names, asks
 * collectionHash for each text and appends that text to the database digest, so the total is built
 * from hex texts and not from documents. The listener registered at start-up leads a write through
 * noteWriteForDbHash to forgetCachedHash. That path and collectionHash share _hashCache and hold
 * _cachedHashedMutex while they use it. Database and collections come from the client's current
 * context; without one the reply lists no collections.
 */
#include "telvo/db/commands/dbhash.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/md5.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {
namespace {

constexpr StringData kCachedNamespacePrefix = "config.";
constexpr const char* kNoIdIndexText = "no _id _index";

// md5Finish closes the running state, so nothing may be appended to it afterwards without a new
// md5Init. The 16 digest bytes become 32 hex characters, so the text is never empty;
// collectionHash relies on that to tell a cached digest from a blank entry.
std::string finishedDigestText(MD5State* state) {
    md5digest digest;
    md5Finish(state, digest);
    return digestToHex(digest);
}

// The collections a "collections" field asks for; false with errmsg when an
// entry is not a string.
bool readCollectionFilter(const BSONObj& cmdObj, std::set<std::string>* wanted, std::string& errmsg) {
    const BSONElement field = cmdObj.getField("collections");
    // A missing field, or one that is not an array, leaves wanted empty, and run takes an empty
    // set to mean no filter.
    if (field.type() != Array)
        return true;
    for (BSONObjIterator it(field.embeddedObject()); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.type() != String) {
            errmsg = "collections entries have to be strings";
            return false;
        }
        wanted->insert(e.String());
    }
    return true;
}

}  // namespace

DBHashCmd::DBHashCmd() : Command("dbHash", {.lock = LockType::kRead, .slaveOk = true, .oldName = "dbhash"}) {}

DBHashCmd& dbHashCmd() {
    // Built on first use and kept to the end of the process, so that a
    // logged write during static destruction still finds it.
    static DBHashCmd* const command = new DBHashCmd();
    return *command;
}

namespace {

// Every write comes here and only "config" digests are cached: the first
// bytes turn away the others without measuring the name.
bool mayHoldCachedHash(const char* ns) {
    // strncmp stops at the terminating zero, so a name shorter than the prefix is compared without
    // reading past its end: "config" differs at the seventh byte, where the prefix has its dot.
    return std::strncmp(ns, kCachedNamespacePrefix.rawData(), kCachedNamespacePrefix.size()) == 0;
}

}  // namespace

void noteWriteForDbHash(const char* op, const char* ns, const BSONObj& obj) {
    (void)op;
    (void)obj;
    if (!mayHoldCachedHash(ns))
        return;
    dbHashCmd().forgetCachedHash(ns);
}

namespace {

class DbHashCacheWriteListener final : public WriteListener {
public:
    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        return mayHoldCachedHash(ns);
    }
    bool readsDocumentWritesTo(const char* ns) const override {
        return mayHoldCachedHash(ns);
    }
    void onWrite(const WriteEvent& write) override {
        noteWriteForDbHash(writeOpName(write.op), write.ns, write.obj);
    }
};

const bool dbHashRegistered = [] {
    // Builds the command before the listener that refers to it is added. Both happen while the
    // program's static objects are initialized; the constant exists to run this code.
    dbHashCmd();
    addObservingWriteListener(new DbHashCacheWriteListener);
    return true;
}();

}  // namespace

void DBHashCmd::addRequiredPrivileges(const std::string& dbname, const BSONObj&, std::vector<Privilege>* out) {
    // The privilege covers the whole database, even when the "collections" field narrows the
    // request to a few names.
    out->push_back(Privilege(ResourcePattern::forDatabaseName(dbname), ActionType::dbHash));
}

bool DBHashCmd::isCachedNamespace(StringData ns) {
    return ns.size() >= kCachedNamespacePrefix.size() && ns.substr(0, kCachedNamespacePrefix.size()) == kCachedNamespacePrefix;
}

void DBHashCmd::forgetCachedHash(StringData ns) {
    if (!isCachedNamespace(ns))
        return;
    mutex::Guard lock(_cachedHashedMutex);
    _hashCache.erase(ns.toString());
}

std::string DBHashCmd::collectionHash(const std::string& fullName, bool* fromCache) {
    const bool cachable = isCachedNamespace(fullName);
    std::unique_ptr<mutex::Guard> cacheLock;
    if (cachable) {
        // Held through the computation, so that a digest is never computed
        // twice at once nor forgotten while it is being computed.
        cacheLock = std::make_unique<mutex::Guard>(_cachedHashedMutex);
        // operator[] adds an empty entry for a name not seen before. Empty stands for "no digest
        // yet", so an entry left behind by a missing collection is looked up afresh on the next
        // call.
        const std::string& cached = _hashCache[fullName];
        if (!cached.empty()) {
            *fromCache = true;
            // The returned string is copied before cacheLock is released, so a later erase cannot
            // touch it.
            return cached;
        }
    }
    *fromCache = false;

    Client::Context* const context = cc().getContext();
    Database* const database = context ? context->db() : nullptr;
    Collection* const collection = database ? database->getCollection(fullName) : nullptr;
    if (!collection)
        return std::string();

    std::unique_ptr<Runner> runner;
    if (const IndexDescriptor* idIndex = collection->getIndexCatalog()->findIdIndex()) {
        // Empty start and end keys leave the scan unbounded, 1 walks the _id index upwards, and
        // the fetch option yields whole documents instead of index keys.
        runner = InternalPlanner::indexScan(collection, idIndex, BSONObj(), BSONObj(), false, 1,
                                            InternalPlanner::IXSCAN_FETCH);
    } else if (collection->isCapped()) {
        // A capped collection without an _id index is hashed in the order of the collection scan,
        // so here the order of insertion does affect the digest.
        runner = makeCollectionScanRunner(fullName, 1, DiskLoc());
    } else {
        log() << "can't find _id index for: " << fullName;
        // This text takes the place of a digest in the reply and also enters the database digest.
        // It is returned before the cache is filled, so it is not kept.
        return kNoIdIndexText;
    }
    verify(runner != nullptr);

    MD5State state;
    md5Init(&state);
    BSONObj doc;
    Runner::RunnerState runnerState;
    // The raw BSON bytes are hashed, so field order and number types count: an int 1 and a double
    // 1.0 give different digests.
    while ((runnerState = runner->getNext(&doc, nullptr)) == Runner::RUNNER_ADVANCED)
        md5Append(&state, doc.bytes(), doc.objsize());
    if (runnerState != Runner::RUNNER_EOF)
        warning() << "error while hashing, db dropped? ns=" << fullName;

    const std::string hash = finishedDigestText(&state);
    if (cachable)
        _hashCache[fullName] = hash;
    return hash;
}

bool DBHashCmd::run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
                    bool) {
    const Timer timer;

    std::set<std::string> wanted;
    if (!readCollectionFilter(cmdObj, &wanted, errmsg))
        return false;

    std::list<std::string> listed;
    Client::Context* const context = cc().getContext();
    if (Database* database = context ? context->db() : nullptr)
        database->namespaceIndex().getNamespaces(listed, true);
    std::vector<std::string> fullNames(listed.begin(), listed.end());
    // The database digest depends on the order in which texts are appended; sorting makes it
    // independent of the order in which the catalog lists the names.
    std::sort(fullNames.begin(), fullNames.end());

    // Counted before the loop skips anything, so system and filtered-out collections are included.
    result.appendFittingNumber("numCollections", static_cast<long long>(fullNames.size()));
    result.append("host", prettyHostName());

    MD5State databaseDigest;
    md5Init(&databaseDigest);
    std::vector<std::string> cachedNames;
    BSONObjBuilder collections(result.subobjStart("collections"));
    for (const std::string& fullName : fullNames) {
        // At least one character has to follow the database name and its dot. For "test", the name
        // "test.a" gives 5 <= 4 and goes on, while "test." gives 4 <= 4 and is refused.
        if (fullName.size() - 1 <= dbname.size()) {
            errmsg = "weird fullCollectionName [" + fullName + "]";
            // The sub-object writes into result's buffer and has to be closed on the failing path
            // too.
            collections.done();
            return false;
        }
        const std::string shortName = fullName.substr(dbname.size() + 1);
        if (shortName.compare(0, 7, "system.") == 0)
            continue;
        if (!wanted.empty() && !wanted.count(shortName))
            continue;
        bool fromCache = false;
        const std::string hash = collectionHash(fullName, &fromCache);
        collections.append(shortName, hash);
        md5Append(&databaseDigest, hash.data(), static_cast<int>(hash.size()));
        if (fromCache)
            cachedNames.push_back(fullName);
    }
    collections.done();

    result.append("md5", finishedDigestText(&databaseDigest));
    result.append("timeMillis", static_cast<int>(timer.millis()));
    result.appendArrayOfStrings("fromCache", cachedNames);
    return true;
}

}  // namespace telvo
