#include "telvo/s/shard/split_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/index_legacy.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

BSONObj readableIndexKey(const BSONObj& indexKeyPattern, const BSONObj& key) {
    BSONObjBuilder readable;
    BSONObjIterator patternIt(indexKeyPattern);
    for (BSONObjIterator keyIt(key); keyIt.hasMore() && patternIt.hasMore();) {
        const BSONElement value = keyIt.next();
        const std::string name = patternIt.next().fieldName();
        if (value.type() == MinKey)
            readable.append(name, BSONObjBuilder().append("$minElement", 1).obj());
        else if (value.type() == MaxKey)
            readable.append(name, BSONObjBuilder().append("$maxElement", 1).obj());
        else
            readable.appendAs(value, name);
    }
    return readable.obj();
}

long long splitVectorKeyCount(long long maxChunkSize, long long dataSize, long long recordCount) {
    const long long averageRecordSize = recordCount == 0 ? 1 : std::max(1LL, dataSize / recordCount);
    return maxChunkSize / (averageRecordSize * 2);
}

std::string SplitPiece::toString() const {
    return "lastmod: " + lastmod.toString() + " min: " + min.toString() + " max: " + max.toString() + "\n";
}

void SplitPiece::appendSummary(StringData name, BSONObjBuilder& builder) const {
    BSONObjBuilder summary(builder.subobjStart(name));
    summary.append("min", min);
    summary.append("max", max);
    lastmod.appendTo(summary, "lastmod");
    summary.done();
}

Status checkSplitKeys(const BSONObj& min, const BSONObj& max, const std::vector<BSONObj>& splitKeys) {
    BSONObj previous = min;
    for (const BSONObj& key : splitKeys) {
        if (!key.hasSameFieldNames(min)) {
            return Status(ErrorCode::BadValue,
                          "split key " + key.toString() + " does not have the fields of the chunk's bounds " +
                              min.toString());
        }
        if (key.woCompare(previous) <= 0) {
            return Status(ErrorCode::BadValue,
                          "split key " + key.toString() + " is not above " +
                              (previous.equal(min) ? "the chunk's min " : "the split key before it ") +
                              previous.toString());
        }
        if (key.woCompare(max) >= 0) {
            return Status(ErrorCode::BadValue,
                          "split key " + key.toString() + " is not below the chunk's max " + max.toString());
        }
        previous = key;
    }
    return Status::OK();
}

Status checkExactNamespaceAction(ClientBasic* client, const std::string& ns, ActionType action) {
    const ResourcePattern resource = ResourcePattern::forExactNamespace(NamespaceString(ns));
    if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(resource, action))
        return Status(ErrorCode::Unauthorized, "Unauthorized");
    return Status::OK();
}

void appendChunkVersionPrecondition(BSONObjBuilder& command,
                                    const std::string& ns,
                                    const ChunkVersion& version,
                                    bool withEpoch) {
    BSONArrayBuilder preconditions(command.subarrayStart("preCondition"));
    BSONObjBuilder precondition(preconditions.subobjStart());
    precondition.append("ns", "config.chunks");
    precondition.append("q",
                        BSONObjBuilder()
                            .append("query", BSONObjBuilder().append("ns", ns).obj())
                            .append("orderby", BSONObjBuilder().append("lastmod", -1).obj())
                            .obj());
    BSONObjBuilder expected(precondition.subobjStart("res"));
    expected.appendTimestamp("lastmod", version.combined());
    if (withEpoch)
        expected.append("lastmodEpoch", version.epoch());
    expected.done();
    precondition.done();
    preconditions.done();
}

BSONObj splitCommitCommand(const std::string& ns,
                           const BSONObj& min,
                           const BSONObj& max,
                           const std::vector<BSONObj>& splitKeys,
                           const ChunkVersion& highestConfigVersion,
                           const std::string& shard,
                           std::vector<SplitPiece>* pieces) {
    BSONObjBuilder command;
    BSONArrayBuilder updates(command.subarrayStart("applyOps"));
    ChunkVersion pieceVersion = highestConfigVersion;
    BSONObj startKey = min;
    std::vector<BSONObj> endKeys = splitKeys;
    endKeys.push_back(max);
    for (const BSONObj& endKey : endKeys) {
        pieceVersion.bumpMinor();
        const std::string chunkId = Chunk::idFor(ns, startKey);

        BSONObjBuilder op(updates.subobjStart());
        op.append("op", "u");
        op.appendBool("b", true);
        op.append("ns", "config.chunks");
        BSONObjBuilder chunk(op.subobjStart("o"));
        chunk.append("_id", chunkId);
        pieceVersion.appendTo(chunk, "lastmod");
        chunk.append("ns", ns);
        chunk.append("min", startKey);
        chunk.append("max", endKey);
        chunk.append("shard", shard);
        chunk.done();
        op.append("o2", BSONObjBuilder().append("_id", chunkId).obj());
        op.done();

        pieces->push_back(SplitPiece{startKey.getOwned(), endKey.getOwned(), pieceVersion});
        startKey = endKey;
    }
    updates.done();
    appendChunkVersionPrecondition(command, ns, highestConfigVersion, false);
    return command.obj();
}

namespace {

constexpr long long kDefaultMaxChunkObjects = 250000;
constexpr double kSplitConfigSocketTimeoutSeconds = 30;

// Documents in document order, field names compared.
struct SplitKeyLess {
    bool operator()(const BSONObj& left, const BSONObj& right) const {
        return left.woCompare(right) < 0;
    }
};

// A number field (double, 32- or 64-bit integer) as a 64-bit integer; any
// other type counts as absent.
bool splitVectorNumber(const BSONObj& cmdObj, const char* name, long long* value) {
    const BSONElement e = cmdObj.getField(name);
    if (!e.isNumber())
        return false;
    *value = e.numberLong();
    return true;
}

// The request's bounds in the index's key form: an empty range covers the
// whole index; a given max is exclusive for every longer index key.
void boundsInIndexForm(const IndexDescriptor* index, BSONObj* min, BSONObj* max) {
    const KeyPattern pattern(index->keyPattern());
    *min = Helpers::stripFieldNames(pattern.padRangeBound(*min, false));
    *max = Helpers::stripFieldNames(pattern.padRangeBound(*max, max->isEmpty()));
}

// An index key made readable and reduced to the shard key's fields.
BSONObj shardKeyOfIndexKey(const IndexDescriptor* index, const BSONObj& keyPattern, const BSONObj& indexKey) {
    return readableIndexKey(index->keyPattern(), indexKey).extractFields(keyPattern);
}

class CmdMedianKey final : public Command {
public:
    CmdMedianKey() : Command("medianKey", {.lock = LockType::kNone, .slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "Deprecated internal command. Use splitVector command instead. \n";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder&, bool) override {
        errmsg = "medianKey command no longer supported. Calling this indicates mismatch between telvo versions.";
        return false;
    }
} cmdMedianKey;

class CheckShardingIndex final : public Command {
public:
    CheckShardingIndex() : Command("checkShardingIndex", {.lock = LockType::kNone}) {}
    void help(std::ostream& help) const override {
        help << "Internal command.\n";
    }
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string ns = parseNamespace(dbname, cmdObj);
        const BSONObj keyPattern = cmdObj.getObjectField("keyPattern");
        if (keyPattern.isEmpty()) {
            errmsg = "no key pattern found in checkShardingindex";
            return false;
        }
        if (keyPattern.nFields() == 1 && StringData(keyPattern.firstElement().fieldName()) == "_id") {
            result.appendBool("idskip", true);
            return true;
        }
        BSONObj min = cmdObj.getObjectField("min");
        BSONObj max = cmdObj.getObjectField("max");
        if (min.isEmpty() != max.isEmpty()) {
            errmsg = "either provide both min and max or leave both empty";
            return false;
        }

        Client::ReadContext context(ns);
        Collection* collection = context.ctx().db()->getCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        const IndexDescriptor* index = collection->getIndexCatalog()->findIndexByPrefix(keyPattern, true);
        if (!index) {
            errmsg = "couldn't find valid index for shard key";
            return false;
        }
        boundsInIndexForm(index, &min, &max);
        std::unique_ptr<Runner> runner = InternalPlanner::indexScan(collection, index, min, max, false);
        runner->setYieldPolicy(Runner::YIELD_AUTO);

        const BSONObj missingFieldKey = missingFieldValue(collection, index->infoObj());
        const BSONElement missingField = missingFieldKey.firstElement();
        const int keyFields = keyPattern.nFields();
        BSONObj currKey;
        DiskLoc loc;
        while (runner->getNext(&currKey, &loc) == Runner::RUNNER_ADVANCED) {
            BSONObjIterator keyIt(currKey);
            BSONObjIterator patternIt(keyPattern);
            for (int k = 0; k < keyFields; ++k) {
                const std::string fieldName = patternIt.next().fieldName();
                if (!keyIt.hasMore()) {
                    errmsg = "index key " + currKey.toString() + " too short for pattern " + keyPattern.toString();
                    return false;
                }
                const BSONElement value = keyIt.next();
                if (value.woCompare(missingField, false) != 0)
                    continue;
                const BSONObj doc = collection->docFor(loc);
                if (!doc.getFieldByDottedPath(fieldName).eoo())
                    continue;
                // A document without an _id is named by its location, so
                // that the message shows no more of a document than the
                // shard's own key fields.
                const BSONElement id = doc.getField("_id");
                const std::string docText = id.eoo() ? "(no _id, at " + loc.toString() + ")" : doc.toString();
                errmsg = "found missing value in key " + currKey.toString() + " for doc: " + docText;
                log() << "checkShardingIndex for '" << ns << "' failed: " << errmsg;
                return false;
            }
        }
        return true;
    }
} cmdCheckShardingIndex;

class SplitVector final : public Command {
public:
    SplitVector() : Command("splitVector", {.lock = LockType::kNone}) {}
    void help(std::ostream& help) const override {
        help << "Internal command.\n"
                "examples:\n"
                "  { splitVector : \"blog.post\" , keyPattern:{x:1} , min:{x:10} , max:{x:20}, maxChunkSize:200 }\n"
                "  maxChunkSize unit in MBs\n"
                "  May optionally specify 'maxSplitPoints' and 'maxChunkObjects' to avoid traversing the whole "
                "chunk\n"
                "  \n"
                "  { splitVector : \"blog.post\" , keyPattern:{x:1} , min:{x:10} , max:{x:20}, force: true }\n"
                "  'force' will produce one split point even if data is small; defaults to false\n"
                "NOTE: This command may take a while to run";
    }
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        return checkExactNamespaceAction(client, parseNamespace(dbname, cmdObj), ActionType::splitVector);
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override;
} cmdSplitVector;

bool SplitVector::run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
                      bool) {
    const std::string ns = parseNamespace(dbname, cmdObj);
    const BSONObj keyPattern = cmdObj.getObjectField("keyPattern");
    if (keyPattern.isEmpty()) {
        errmsg = "no key pattern found in splitVector";
        return false;
    }
    BSONObj min = cmdObj.getObjectField("min");
    BSONObj max = cmdObj.getObjectField("max");
    if (min.isEmpty() != max.isEmpty()) {
        errmsg = "either provide both min and max or leave both empty";
        return false;
    }
    long long maxSplitPoints = 0;
    splitVectorNumber(cmdObj, "maxSplitPoints", &maxSplitPoints);
    long long maxChunkObjects = kDefaultMaxChunkObjects;
    splitVectorNumber(cmdObj, "maxChunkObjects", &maxChunkObjects);

    std::vector<BSONObj> splitKeys;
    {
        Client::ReadContext context(ns);
        Collection* collection = context.ctx().db()->getCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        const IndexDescriptor* index = collection->getIndexCatalog()->findIndexByPrefix(keyPattern, true);
        if (!index) {
            errmsg = "couldn't find index over splitting key " + readableIndexKey(keyPattern, keyPattern).toString();
            return false;
        }
        boundsInIndexForm(index, &min, &max);
        const long long dataSize = collection->dataSize();
        const long long recordCount = collection->numRecords();

        bool medianMode = false;
        long long maxChunkSize = 0;
        long long sizeField = 0;
        if (cmdObj.getField("force").trueValue()) {
            medianMode = true;
            maxChunkSize = dataSize;
        } else if (splitVectorNumber(cmdObj, "maxChunkSize", &sizeField)) {
            maxChunkSize = static_cast<long long>(static_cast<unsigned long long>(sizeField) << 20);
        } else if (splitVectorNumber(cmdObj, "maxChunkSizeBytes", &sizeField)) {
            maxChunkSize = sizeField;
        }
        if (maxChunkSize <= 0 && recordCount != 0) {
            errmsg = "need to specify the desired max chunk size (maxChunkSize or maxChunkSizeBytes)";
            return false;
        }
        if (dataSize < maxChunkSize || recordCount == 0) {
            result.appendArray("splitKeys", BSONObj());
            return true;
        }

        log() << "request split points lookup for chunk " << ns << " " << min << " -->> " << max;

        long long keyCount = splitVectorKeyCount(maxChunkSize, dataSize, recordCount);
        if (maxChunkObjects != 0 && maxChunkObjects < keyCount) {
            log() << "limiting split vector to " << maxChunkObjects << " (from " << keyCount << ") objects ";
            keyCount = maxChunkObjects;
        }

        Timer timer;
        std::unique_ptr<Runner> runner = InternalPlanner::indexScan(collection, index, min, max, false);
        BSONObj currKey;
        if (runner->getNext(&currKey, nullptr) != Runner::RUNNER_ADVANCED) {
            errmsg = "can't open a cursor for splitting (desired range is possibly empty)";
            return false;
        }
        splitKeys.push_back(shardKeyOfIndexKey(index, keyPattern, currKey).getOwned());
        runner->setYieldPolicy(Runner::YIELD_AUTO);

        std::set<BSONObj, SplitKeyLess> tooFrequentKeys;
        long long sinceLastSplit = 0;
        long long splitCount = 0;
        while (true) {
            Runner::RunnerState state = Runner::RUNNER_ADVANCED;
            while (state == Runner::RUNNER_ADVANCED) {
                ++sinceLastSplit;
                if (sinceLastSplit > keyCount && !medianMode) {
                    const BSONObj key = shardKeyOfIndexKey(index, keyPattern, currKey);
                    if (key.woCompare(splitKeys.back()) == 0) {
                        tooFrequentKeys.insert(key.getOwned());
                    } else {
                        splitKeys.push_back(key.getOwned());
                        sinceLastSplit = 0;
                        ++splitCount;
                        LOG(4) << "picked a split key: " << key;
                    }
                }
                if (maxSplitPoints != 0 && splitCount >= maxSplitPoints) {
                    log() << "max number of requested split points reached (" << splitCount
                          << ") before the end of chunk " << ns << " " << min << " -->> " << max;
                    break;
                }
                state = runner->getNext(&currKey, nullptr);
            }
            if (!medianMode)
                break;
            medianMode = false;
            keyCount = sinceLastSplit / 2;
            sinceLastSplit = 0;
            log() << "splitVector doing another cycle because of force, keyCount now: " << keyCount;
            runner = InternalPlanner::indexScan(collection, index, min, max, false);
            runner->setYieldPolicy(Runner::YIELD_AUTO);
            if (runner->getNext(&currKey, nullptr) != Runner::RUNNER_ADVANCED)
                break;
        }

        for (const BSONObj& key : tooFrequentKeys)
            warning() << "chunk is larger than " << maxChunkSize << " bytes because of key " << key;

        splitKeys.erase(splitKeys.begin());
        const long long millis = timer.millis();
        if (millis > serverGlobalParams.slowOpThresholdMs) {
            warning() << "Finding the split vector for " << ns << " over " << keyPattern
                      << " keyCount: " << keyCount << " numSplits: " << splitKeys.size()
                      << " lookedAt: " << sinceLastSplit << " took " << millis << "ms";
        }
        result.append("timeMillis", static_cast<int>(millis));
    }
    result.appendArrayOfObjects("splitKeys", splitKeys);
    return true;
}


// A request field that must hold a document (or array): user error 10065
// otherwise, naming the field (empty when absent).
BSONObj splitChunkDocumentField(const BSONObj& cmdObj, const char* name) {
    return cmdObj.getField(name).checkedObject().getOwned();
}

// Releases a taken distributed lock on every way out of the command.
class SplitLockHolder {
public:
    explicit SplitLockHolder(DistributedLock& lock) : _lock(lock) {}
    ~SplitLockHolder() {
        if (!_held)
            return;
        try {
            _lock.unlock(&_lockDoc);
        } catch (const DBException& e) {
            warning() << "could not release the split lock of " << _lock.name() << causedBy(e);
        }
    }
    SplitLockHolder(const SplitLockHolder&) = delete;
    SplitLockHolder& operator=(const SplitLockHolder&) = delete;

    void held(const BSONObj& lockDoc) {
        _held = true;
        _lockDoc = lockDoc.getOwned();
    }

private:
    DistributedLock& _lock;
    bool _held = false;
    BSONObj _lockDoc;
};

// Whether [min, max) of ns holds exactly one key of the shard key's index.
bool pieceHoldsOneDocument(const std::string& ns, const BSONObj& keyPattern, const BSONObj& min,
                           const BSONObj& max, bool* indexFound) {
    Client::ReadContext context(ns);
    Collection* collection = context.ctx().db()->getCollection(ns);
    verify(collection);
    const IndexDescriptor* index = collection->getIndexCatalog()->findIndexByPrefix(keyPattern, true);
    *indexFound = index != nullptr;
    if (!index)
        return false;
    const KeyPattern pattern(index->keyPattern());
    const BSONObj indexMin = Helpers::stripFieldNames(pattern.padRangeBound(min, false));
    const BSONObj indexMax = Helpers::stripFieldNames(pattern.padRangeBound(max, false));
    std::unique_ptr<Runner> runner = InternalPlanner::indexScan(collection, index, indexMin, indexMax, false);
    if (runner->getNext(nullptr, nullptr) != Runner::RUNNER_ADVANCED)
        return false;
    return runner->getNext(nullptr, nullptr) == Runner::RUNNER_EOF;
}

class SplitChunkCommand final : public Command {
public:
    SplitChunkCommand() : Command("splitChunk", {.lock = LockType::kNone, .adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "internal command usage only\n"
                "example:\n"
                " { splitChunk:\"db.foo\" , keyPattern: {a:1} , min : {a:100} , max: {a:200} { splitKeys : "
                "[ {a:150} , ... ]}";
    }
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        return checkExactNamespaceAction(client, parseNamespace(dbname, cmdObj), ActionType::splitChunk);
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override;
} cmdSplitChunk;

// One run of splitChunk: the values the split keeps from the request to its
// answer, and one function per step. A step that stops the split returns
// false with errmsg (and the reply's fields) set; the distributed lock is
// released when the run ends.
class SplitChunkRun {
public:
    SplitChunkRun(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result)
        : _ns(ns), _cmdObj(cmdObj), _errmsg(errmsg), _result(result) {}
    SplitChunkRun(const SplitChunkRun&) = delete;
    SplitChunkRun& operator=(const SplitChunkRun&) = delete;

    bool readRequest();                     // 1
    bool enableSharding();                  // 2
    void findThisShard();                   // 3-4
    bool takeCollectionLock();              // 5
    void readChunkFromConfigServers();      // 6
    bool checkChunkAgainstConfigServers();  // 7-9
    bool refreshMetadata();                 // 10-13
    void commitOnConfigServers();           // 14-17
    void splitLocalMetadata();              // 18
    void logSplit();                        // 19
    void suggestMigration();                // 20

private:
    const std::string _ns;
    const BSONObj& _cmdObj;
    std::string& _errmsg;
    BSONObjBuilder& _result;

    BSONObj _keyPattern;
    BSONObj _min;
    BSONObj _max;
    std::string _from;
    std::vector<BSONObj> _splitKeys;
    BSONElement _shardId;
    Shard _myShard;
    std::optional<ConnectionString> _configLoc;
    std::optional<DistributedLock> _lock;
    std::optional<SplitLockHolder> _lockHolder;
    ChunkVersion _highestConfigVersion;
    BSONObj _chunkDoc;
    std::string _chunkShard;
    BSONObj _currMin;
    BSONObj _currMax;
    SplitPiece _origChunk;
    std::vector<SplitPiece> _newChunks;
};

bool SplitChunkRun::readRequest() {
    _keyPattern = splitChunkDocumentField(_cmdObj, "keyPattern");
    if (_keyPattern.isEmpty()) {
        _errmsg = "need to specify the key pattern the collection is sharded over";
        return false;
    }
    _min = splitChunkDocumentField(_cmdObj, "min");
    if (_min.isEmpty()) {
        _errmsg = "need to specify the min key for the chunk";
        return false;
    }
    _max = splitChunkDocumentField(_cmdObj, "max");
    if (_max.isEmpty()) {
        _errmsg = "need to specify the max key for the chunk";
        return false;
    }
    _from = _cmdObj.getField("from").type() == String ? _cmdObj.getField("from").str() : "";
    if (_from.empty()) {
        _errmsg = "need specify server to split chunk at";
        return false;
    }
    const BSONObj splitKeysArray = splitChunkDocumentField(_cmdObj, "splitKeys");
    if (splitKeysArray.isEmpty()) {
        _errmsg = "need to provide the split points to chunk over";
        return false;
    }
    for (BSONObjIterator it(splitKeysArray); it.hasMore();)
        _splitKeys.push_back(it.next().checkedObject().getOwned());
    _shardId = _cmdObj.getField("shardId");
    if (_shardId.eoo()) {
        _errmsg = "need to provide shardId";
        return false;
    }
    const Status keysOk = checkSplitKeys(_min, _max, _splitKeys);
    if (!keysOk.isOK()) {
        _errmsg = "invalid split keys: " + keysOk.reason();
        return false;
    }
    return true;
}

// Sharding on, from the request's config servers when it is off.
bool SplitChunkRun::enableSharding() {
    if (shardingState.enabled())
        return true;
    const BSONElement configdb = _cmdObj.getField("configdb");
    if (configdb.type() != String) {
        _errmsg = "sharding not enabled";
        return false;
    }
    const Status initialized = shardingState.initializeFromRequest(configdb.str());
    if (!initialized.isOK()) {
        _errmsg = initialized.reason();
        return false;
    }
    return true;
}

// The shard the router names.
void SplitChunkRun::findThisShard() {
    _myShard = Shard::findIfExists(_from);
    if (_myShard == Shard::EMPTY) {
        Shard::reloadShardInfo();
        _myShard = Shard::findIfExists(_from);
    }
    massert(13128, "can't find shard for: " + _from, !(_myShard == Shard::EMPTY));

    log() << "received splitChunk request: " << _cmdObj;
}

// The collection's lock, one try.
bool SplitChunkRun::takeCollectionLock() {
    std::string configParseError;
    _configLoc.emplace(ConnectionString::parse(shardingState.getConfigServer(), configParseError));
    uassert(ErrorCode::FailedToParse, configParseError, _configLoc->isValid());
    _lock.emplace(*_configLoc, _ns);
    _lockHolder.emplace(*_lock);
    BSONObj lockDoc;
    try {
        if (!_lock->lock_try("split-" + _min.toString(), false, &lockDoc)) {
            _result.append("who", lockDoc);
            _errmsg = "the collection's metadata lock is taken";
            return false;
        }
    } catch (const LockException& e) {
        _errmsg = "Error locking distributed lock for split." + causedBy(e);
        return false;
    }
    _lockHolder->held(lockDoc);
    return true;
}

void SplitChunkRun::readChunkFromConfigServers() {
    {
        ScopedDbConnection conn(*_configLoc, kSplitConfigSocketTimeoutSeconds);
        const BSONObj highest = conn->findOne(
            ChunkType::ConfigNS,
            Query(BSONObjBuilder().append("ns", _ns).obj()).sort(BSONObjBuilder().append("lastmod", -1).obj()));
        _highestConfigVersion = ChunkVersion::fromBSON(highest, "lastmod");
        BSONObjBuilder byId;
        byId.appendAs(_shardId, "_id");
        _chunkDoc = conn->findOne(ChunkType::ConfigNS, Query(byId.obj())).getOwned();
        verify(_chunkDoc.hasFieldNamed("shard"));
        verify(_chunkDoc.hasFieldNamed("min"));
        verify(_chunkDoc.hasFieldNamed("max"));
        conn.done();
    }
    _chunkShard = _chunkDoc.getField("shard").checkType(String).str();
    _currMin = _chunkDoc.getObjectField("min");
    _currMax = _chunkDoc.getObjectField("max");
}

bool SplitChunkRun::checkChunkAgainstConfigServers() {
    if (_currMin.woCompare(_min) != 0 || _currMax.woCompare(_max) != 0) {
        _errmsg = "chunk boundaries are outdated (likely a split occurred)";
        _result.append("currMin", _currMin);
        _result.append("currMax", _currMax);
        _result.append("requestedMin", _min);
        _result.append("requestedMax", _max);
        warning() << "aborted split because " << _errmsg << ": " << _min << "->" << _max << " is now " << _currMin
                  << "->" << _currMax;
        return false;
    }
    if (_chunkShard != _myShard.getName()) {
        _errmsg = "location is outdated (likely balance or migrate occurred)";
        _result.append("from", _myShard.getName());
        _result.append("official", _chunkShard);
        warning() << "aborted split because " << _errmsg << ": chunk is at " << _chunkShard << " and not at "
                  << _myShard.getName();
        return false;
    }
    const ChunkVersion myVersion = shardingState.getVersion(_ns);
    if (_highestConfigVersion < myVersion) {
        _errmsg = "official version less than mine?";
        _highestConfigVersion.appendTo(_result, "officialVersion");
        myVersion.appendTo(_result, "myVersion");
        warning() << "aborted split because " << _errmsg << ": official " << _highestConfigVersion.toString()
                  << " mine: " << myVersion.toString();
        return false;
    }
    return true;
}

// This shard's metadata, refreshed.
bool SplitChunkRun::refreshMetadata() {
    bool lastmodParsed = false;
    _origChunk = SplitPiece{_currMin.getOwned(), _currMax.getOwned(),
                            ChunkVersion::fromBSON(_chunkDoc.getField("lastmod"), StringData(), &lastmodParsed)};
    shardingState.gotShardName(_chunkShard);
    ChunkVersion shardVersion;
    const Status refreshStatus = shardingState.refreshMetadataNow(_ns, &shardVersion);
    const std::string chunkText =
        "splitChunk cannot split chunk [" + _currMin.toString() + "," + _currMax.toString() + ")";
    if (!refreshStatus.isOK()) {
        _errmsg = chunkText + causedBy(refreshStatus.reason());
        warning() << _errmsg;
        return false;
    }
    if (shardVersion.majorNumber() == 0) {
        _errmsg = chunkText + " with zero shard version";
        warning() << _errmsg;
        return false;
    }
    log() << "splitChunk accepted at version " << shardVersion.toString();
    return true;
}

void SplitChunkRun::commitOnConfigServers() {
    LOG(1) << "before split on " << _origChunk.toString();
    const BSONObj commit =
        splitCommitCommand(_ns, _min, _max, _splitKeys, _highestConfigVersion, _chunkShard, &_newChunks);
    LOG(1) << "splitChunk update: " << commit;
    ScopedDbConnection conn(*_configLoc, kSplitConfigSocketTimeoutSeconds);
    BSONObj reply;
    if (!conn->runCommand("config", commit, reply)) {
        conn.done();
        const std::string text = "saving chunks failed.  cmd: " + commit.toString() + " result: " + reply.toString();
        error() << text;
        massertFailed(13593, text);
    }
    conn.done();
}

void SplitChunkRun::splitLocalMetadata() {
    ChunkVersion localVersion = _highestConfigVersion;
    localVersion.bumpMinor();
    shardingState.splitChunk(_ns, _min, _max, _splitKeys, localVersion);
}

void SplitChunkRun::logSplit() {
    if (_newChunks.size() == 2) {
        BSONObjBuilder details;
        _origChunk.appendSummary("before", details);
        _newChunks[0].appendSummary("left", details);
        _newChunks[1].appendSummary("right", details);
        configServer.logChange("split", _ns, details.obj());
        return;
    }
    const int pieces = static_cast<int>(_newChunks.size());
    for (int i = 0; i < pieces; ++i) {
        BSONObjBuilder details;
        _origChunk.appendSummary("before", details);
        details.append("number", i + 1);
        details.append("of", pieces);
        _newChunks[i].appendSummary("chunk", details);
        configServer.logChange("multi-split", _ns, details.obj());
    }
}

// A piece of one document may move elsewhere: the upper one first.
void SplitChunkRun::suggestMigration() {
    if (_newChunks.size() != 2)
        return;
    for (int i = 1; i >= 0; --i) {
        bool indexFound = false;
        if (pieceHoldsOneDocument(_ns, _keyPattern, _newChunks[i].min, _newChunks[i].max, &indexFound)) {
            _result.append("shouldMigrate",
                           BSONObjBuilder().append("min", _newChunks[i].min).append("max", _newChunks[i].max).obj());
            return;
        }
        if (!indexFound)
            return;
    }
}

bool SplitChunkCommand::run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg,
                            BSONObjBuilder& result, bool) {
    // The split's own reads (the shard key index, the one-document check
    // after the commit) are the shard's, not the caller's: the version the
    // caller declared is stale once the split has committed.
    const ShardedConnectionInfo::ForceVersionOk ownOperations;
    SplitChunkRun split(parseNamespace(dbname, cmdObj), cmdObj, errmsg, result);
    if (!split.readRequest() || !split.enableSharding())
        return false;
    split.findThisShard();
    if (!split.takeCollectionLock())
        return false;
    split.readChunkFromConfigServers();
    if (!split.checkChunkAgainstConfigServers() || !split.refreshMetadata())
        return false;
    split.commitOnConfigServers();
    split.splitLocalMetadata();
    split.logSplit();
    split.suggestMigration();
    return true;
}

}  // namespace
}  // namespace telvo
