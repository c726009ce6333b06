#include "telvo/db/runner/idhack_runner.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/exec/projection_exec.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// A filter of the _id equality alone is the key as it stands, shared with
// the query the runner owns rather than copied.
BSONObj idKeyOf(const CanonicalQuery& query) {
    const BSONObj& filter = query.getQueryObj();
    if (query.isKnownSimpleIdQuery() || CanonicalQuery::isIdEqualityAlone(filter))
        return filter;
    return BSONObjBuilder().append(filter.getField("_id")).obj();
}

// False when this server is a shard that does not own the chunk of doc and
// the calling connection is a router's. Only a router's reads are filtered:
// the shard's own threads (a migration's recipient writing the documents of
// a range it does not own yet) see every document.
bool docBelongsToThisShard(const std::string& ns, const BSONObj& doc) {
    ShardingFace& sharding = shardingFace();
    if (!sharding.enabled() || !sharding.needsMetadataForConnection())
        return true;
    const CollectionShardingViewPtr metadata = sharding.getCollectionMetadata(ns);
    if (!metadata)
        return true;
    const KeyPattern keyPattern(metadata->getKeyPattern());
    return metadata->keyBelongsToMe(keyPattern.extractKeyFromDoc(doc));
}

}  // namespace

IDHackRunner::IDHackRunner(Collection* collection, CanonicalQuery* query, const IndexDescriptor* idIndex)
    : _collection(collection), _idIndex(idIndex), _key(idKeyOf(*query)), _query(query), _ns(collection->ns()) {}

IDHackRunner::IDHackRunner(Collection* collection, const BSONObj& key, const IndexDescriptor* idIndex)
    : _collection(collection), _idIndex(idIndex), _key(keptKey(key)), _ns(collection->ns()) {}

BSONObj IDHackRunner::keptKey(const BSONObj& key) {
    // An update by _id builds a runner for every statement: its key, a few
    // bytes, is kept in the runner rather than in a heap copy of its own.
    const int size = key.objsize();
    if (key.isOwned() || size > kInlineKeyBytes)
        return key.getOwned();
    std::memcpy(_inlineKey, key.bytes(), static_cast<std::size_t>(size));
    return BSONObj(_inlineKey);
}

IDHackRunner::~IDHackRunner() = default;

bool IDHackRunner::qualifies(const CanonicalQuery& query) {
    return !query.getParsed().isExplain() &&
        (query.isKnownSimpleIdQuery() || CanonicalQuery::isSimpleIdQuery(query.getQueryObj())) &&
        !(query.getParsed().getOptions() & kQueryOptionCursorTailable);
}

void IDHackRunner::setYieldPolicy(YieldPolicy policy) {
    if (_done || _killed)
        return;
    _policy = policy;
}

Runner::RunnerState IDHackRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    if (_killed)
        return RUNNER_DEAD;
    if (_done)
        return RUNNER_EOF;

    const IndexDescriptor* idDesc = _idIndex ? _idIndex : _collection->getIndexCatalog()->findIdIndex();
    if (!idDesc) {
        _done = true;
        return RUNNER_EOF;
    }
    const auto* accessMethod =
        static_cast<const BtreeBasedAccessMethod*>(_collection->getIndexCatalog()->getIndex(idDesc));
    const DiskLoc loc = accessMethod->findSingle(_key);
    _done = true;
    if (loc.isNull())
        return RUNNER_EOF;
    ++_nscanned;

    if (objOut) {
        // The record and then its document are resolved in the current
        // database's files, found once for both, with the checks and messages
        // of DiskLoc's rec and obj (whose refusal of the null location cannot
        // arise: loc is not null). A yield may close the database, so its
        // files are found again after one.
        ExtentManager* extents = &currentExtentManager();
        const Record* record = extents->recordFor(loc);
        // The document's first bytes are asked of memory now, so that their
        // wait runs beside the residency check's own. A prefetch never
        // faults, so it brings in nothing the check would keep out.
        __builtin_prefetch(record);
        __builtin_prefetch(reinterpret_cast<const char*>(record) + 64);
        ++_nscannedObjects;
        if (!record->likelyResident() && _policy == YIELD_AUTO) {
            _locFetching = loc;
            ClientCursor::staticYield(ClientCursor::suggestYieldMicros(), "", record);
            _locFetching = DiskLoc();
            if (_killed)
                return RUNNER_DEAD;
            extents = &currentExtentManager();
        }

        BSONObj doc = extents->documentRecordFor(loc)->accessedObject();

        if (!docBelongsToThisShard(_ns, doc))
            return RUNNER_EOF;

        if (_query && _query->getProj()) {
            const ProjectionExec projection(_query->getParsed().getProj(), _query->root());
            WorkingSetMember member;
            member.state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
            member.loc = loc;
            member.obj = doc;
            // A projection that fails on the document fails the query: the
            // unprojected document would show fields the client excluded.
            uassertStatusOK(projection.transform(&member));
            doc = member.obj;
        }
        *objOut = doc;
    }

    if (dlOut)
        *dlOut = loc;
    return RUNNER_ADVANCED;
}

bool IDHackRunner::isEOF() {
    return _killed || _done;
}

void IDHackRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (_killed)
        return;
    if (type == INVALIDATION_DELETION && dl == _locFetching) {
        _locFetching = DiskLoc();
        _killed = true;
    }
}

void IDHackRunner::kill() {
    _killed = true;
    _collection = nullptr;
}

void IDHackRunner::saveState() {}

bool IDHackRunner::restoreState() {
    return true;
}

const std::string& IDHackRunner::ns() {
    return _ns;
}

Collection* IDHackRunner::collection() {
    return _collection;
}

Status IDHackRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    if (explainOut) {
        auto explain = std::make_unique<TypeExplain>();
        explain->setIDHack(true);
        explain->setN(_nscanned);
        explain->setNScanned(_nscanned);
        explain->setNScannedObjects(_nscannedObjects);
        *explainOut = explain.release();
    } else if (planInfoOut) {
        *planInfoOut = new PlanInfo();
        (*planInfoOut)->planSummary = "IDHACK";
    }
    return Status::OK();
}

}  // namespace telvo
