/*
 * Runs one query or command on several shards and merges the results into one stream. init() takes
 * one of two paths. With a QuerySpec, startInit picks the shards from routing data and sends,
 * finishInit receives and checks, and a stale answer or a retry request leads back to startInit.
 * With a plain server list, initLegacy sends and receives in a bounded loop. Both fill _cursors,
 * which more() and next() merge by _sortKey or in turn, so init() must come before reading. On the
 * first path the flags in _shardStates decide what a repeated pass may keep.
 */
#include "telvo/s/routing/parallel.h"

#include <atomic>
#include <exception>
#include <ostream>

#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

namespace {

// The labeled level of the parallel cursor's progress lines.
const LabeledLevel kPcursorLevel("pcursor", 2);
const LabeledLevel kPcursorQuietLevel("pcursor", 3);

// Lets startInit skip building text for lines that would not be written; vinfo then stays empty,
// so it may be used for messages only.
bool pcursorLevelEnabled() {
    return logger::globalLogDomain()->shouldLog(LogstreamBuilder::severityCast(kPcursorLevel));
}

constexpr int kPartialResultsOption = QueryOption_PartialResults;
// startInit raises its count before comparing, so nine passes get to send and the tenth fails with
// 15986.
constexpr int kMaxSetUpPasses = 10;
// markStaleNamespace starts a namespace at 1 and raises it at once, so successive stale answers
// give 2, 3, 4 and 5, and the fourth ends the query.
constexpr int kMaxStaleTries = 5;
// initLegacy numbers its passes from 0, so this allows five passes, the first one included.
constexpr int kMaxLegacyRetries = 5;

// The rate limits of the two replica-set warnings of prepareShardConnection.
std::atomic<int> pcursorPrimaryDownWarnings{0};
std::atomic<int> pcursorCannotContactWarnings{0};

// Whether this occurrence of a rate-limited warning is written: the 16th,
// then every 15th.
bool pcursorShouldWarn(std::atomic<int>& counter) {
    if (++counter % 16 != 0)
        return false;
    // The extra step moves the counter from 16 to 17, which puts the next multiple, 32, only 15
    // calls away.
    ++counter;
    return true;
}

std::string pcursorJoin(const std::vector<std::string>& parts, const std::string& separator) {
    // The separator is added only once out holds text: "a" and "b" joined by ", " give "a, b", and
    // an empty first part leaves no leading separator.
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

// A shard and its record as the progress and failure lines show them.
std::string shardState(const Shard& shard, const ParallelConnectionMetadata& mdata) {
    return shard.toString() + ", current connection state is " + mdata.toBSON().toString();
}

}  // namespace

ParallelCursorRouting& parallelCursorRouting() {
    return hookSlot<ParallelCursorRouting>().get();
}

// Ownership of routing moves into the slot, and what the slot hands back belongs to the caller.
std::unique_ptr<ParallelCursorRouting> setParallelCursorRouting(std::unique_ptr<ParallelCursorRouting> routing) {
    return hookSlot<ParallelCursorRouting>().set(std::move(routing));
}

// Takes owned copies of the query and the projection, so the caller's buffers may go away while
// the cursor still uses the spec.
QuerySpec::QuerySpec(const std::string& ns, const BSONObj& query, const BSONObj& fields, int ntoskip,
                     int ntoreturn, int options)
    : _ns(ns),
      _ntoskip(ntoskip),
      _ntoreturn(ntoreturn),
      _options(options),
      _query(query.getOwned()),
      _fields(fields.getOwned()),
      _queryWrapper(_query) {}

std::string QuerySpec::toString() const {
    BSONObjBuilder b;
    b.append("ns", _ns);
    b.append("n2skip", _ntoskip);
    b.append("n2return", _ntoreturn);
    b.append("options", _options);
    b.append("query", _query);
    b.append("fields", _fields);
    return "QSpec " + b.obj().toString();
}

std::string CommandInfo::toString() const {
    BSONObjBuilder b;
    b.append("v_ns", versionedNS);
    b.append("filter", cmdFilter);
    return "CInfo " + b.obj().toString();
}

std::ostream& operator<<(std::ostream& out, const QuerySpec& spec) {
    return out << spec.toString();
}

std::ostream& operator<<(std::ostream& out, const CommandInfo& info) {
    return out << info.toString();
}

// Orders by the ordering document, then by server, then by the extra conditions, with entries that
// have no ordering first. Two entries for one server with different extra conditions are thus
// distinct and both stay in a set.
bool ServerQuerySpec::operator<(const ServerQuerySpec& other) const {
    // Deciding by this entry's ordering alone would not be an order at all
    // once entries with and without one are mixed, and a set would then
    // merge or lose servers.
    const bool hasOrdering = !_ordering.isEmpty();
    if (hasOrdering != !other._ordering.isEmpty())
        return !hasOrdering;
    if (hasOrdering) {
        const int byOrdering = _ordering.woCompare(other._ordering);
        if (byOrdering != 0)
            return byOrdering < 0;
    }
    if (_server != other._server)
        return _server < other._server;
    return _extra.woCompare(other._extra) < 0;
}

BSONObj ParallelConnectionState::toBSON() const {
    BSONObjBuilder b;
    if (!conn)
        b.append("conn", "");
    else if (!conn->ok())
        b.append("conn", "(done)");
    else
        b.append("conn", conn->get()->toString());

    if (manager)
        b.append("vinfo", manager->getns() + " @ " + manager->getVersion().toString());
    else
        b.append("vinfo", primary ? primary->toString() : std::string());

    if (!cursor) {
        b.append("cursor", "(none)");
    } else {
        // peekOne leaves the document in the cursor, so writing a state to the log does not
        // consume a result.
        const BSONObj first = cursor->peekOne();
        if (first.isEmpty())
            b.append("cursor", "(empty)");
        else
            b.append("cursor", first);
    }
    b.append("count", count);
    b.append("done", done);
    return b.obj();
}

ParallelConnectionMetadata::~ParallelConnectionMetadata() {
    // A copy shares the state: only the last holder ends the attempt.
    if (pcState.use_count() <= 1) {
        // cleanup contains checks that can throw, and an exception must not leave a destructor.
        try {
            cleanup(true);
        } catch (const std::exception& e) {
            warning() << "exception cleaning up shard state" << causedBy(e);
        }
    }
    pcState.reset();
}

// Ends the current attempt on a shard and clears its flags. The state is dropped unless the shard
// asked for a retry: then, with full false and no error, retryNext and pcState survive for
// initShard to see. full drops the state in any case. Calling it on a record without a state only
// resets the flags.
void ParallelConnectionMetadata::cleanup(bool full) {
    if (full || errored)
        retryNext = false;

    if (!retryNext && pcState) {
        if (errored && pcState->conn) {
            // After an error the connection is killed instead of going through done(), and
            // resetting the pointer keeps the done() call below from reaching it.
            pcState->conn->kill();
            pcState->conn.reset();
        } else if (initialized) {
            verify(pcState->cursor);
            verify(pcState->conn);
            // finished means that finishLazyInit was already called, so there is no first reply
            // left to wait for.
            if (!finished && pcState->conn->ok()) {
                try {
                    // Read the outstanding first reply so that the
                    // connection can be reused.
                    bool retry = false;
                    pcState->cursor->finishLazyInit(retry);
                } catch (const std::exception&) {
                    warning() << "exception closing cursor";
                } catch (...) {
                    warning() << "unknown exception closing cursor";
                }
            }
        }
        if (pcState->conn)
            pcState->conn->done();
        pcState.reset();
    } else {
        // Reached when a retry keeps the state or when there is none. An attempt whose first reply
        // is still outstanding must not be reset this way, since nothing here would read that
        // reply.
        verify(finished || !initialized);
    }

    initialized = false;
    finished = false;
    completed = false;
    errored = false;
}

BSONObj ParallelConnectionMetadata::toBSON() const {
    BSONObjBuilder b;
    b.append("state", pcState ? pcState->toBSON() : BSONObj());
    b.append("retryNext", retryNext);
    b.append("init", initialized);
    b.append("finish", finished);
    b.append("errored", errored);
    return b.obj();
}

FilteringClientCursor::FilteringClientCursor(const BSONObj& filter) : _filter(filter) {}

FilteringClientCursor::FilteringClientCursor(std::unique_ptr<DBClientCursor> cursor, const BSONObj& filter)
    : _filter(filter), _cursor(std::move(cursor)), _done(!_cursor) {}

FilteringClientCursor::~FilteringClientCursor() {
    _mdata = nullptr;
    _next = BSONObj();
    _cursor.reset();
}

// The legacy path uses this form: its servers have no metadata record, which is why next() in the
// merging cursor tests rawMData() before using it.
void FilteringClientCursor::reset(std::unique_ptr<DBClientCursor> cursor) {
    reset(std::shared_ptr<DBClientCursor>(std::move(cursor)), nullptr);
}

void FilteringClientCursor::reset(std::shared_ptr<DBClientCursor> cursor, ParallelConnectionMetadata* mdata) {
    _next = BSONObj();
    _cursor = std::move(cursor);
    _mdata = mdata;
    // A null cursor counts as exhausted, so a server dropped by the legacy path simply contributes
    // nothing to the merge.
    _done = !_cursor;
}

// Reads on to the next document that passes the filter and leaves it in _next; when the cursor
// runs out, _next stays empty and _done is set. _next must be empty on entry, or a buffered
// document would be lost.
void FilteringClientCursor::_advance() {
    verify(_next.isEmpty());
    if (!_cursor || _done)
        return;
    while (_cursor->more()) {
        _next = _cursor->next();
        if (_filter.matches(_next)) {
            // The batch buffer _next points into is replaced by the next
            // fetch.
            if (!_cursor->moreInCurrentBatch())
                _next = _next.getOwned();
            return;
        }
        _next = BSONObj();
    }
    _done = true;
}

// May fetch from the server, because it buffers a document when none is waiting. Repeated calls
// without next() do not move the cursor.
bool FilteringClientCursor::more() {
    if (!_next.isEmpty())
        return true;
    if (_done)
        return false;
    _advance();
    return !_next.isEmpty();
}

// Needs a buffered document, so more() or peek() has to have found one first. It reads ahead
// before returning, so this call can wait for the next batch.
BSONObj FilteringClientCursor::next() {
    verify(!_next.isEmpty());
    verify(!_done);
    BSONObj out = _next;
    _next = BSONObj();
    _advance();
    return out;
}

// Returns an empty document at the end instead of failing, and leaves the document buffered for
// next().
BSONObj FilteringClientCursor::peek() {
    if (_next.isEmpty())
        _advance();
    return _next;
}

// Builds a cursor whose shards are found from routing data during init(). _servers is still empty
// here and is filled by finishInit.
ParallelSortClusteredCursor::ParallelSortClusteredCursor(const QuerySpec& qSpec, const CommandInfo& cInfo)
    : _querySpec(qSpec), _cInfo(cInfo) {
    finishConstruction();
}

// Builds a cursor over the given servers. _querySpec stays empty, and that is what sends init()
// down the legacy path.
ParallelSortClusteredCursor::ParallelSortClusteredCursor(const std::set<ServerQuerySpec>& servers,
                                                         const std::string& ns, const Query& q, int options,
                                                         const BSONObj& fields)
    : _servers(servers),
      _sortKey(q.getSort().getOwned()),
      _ns(ns),
      _query(q.obj.getOwned()),
      _options(options),
      _fields(fields.getOwned()) {
    finishConstruction();
}

ParallelSortClusteredCursor::~ParallelSortClusteredCursor() {
    // The cursors share the shards' cursors with the states: release the
    // array before the states end their attempts.
    _cursors.reset();
    _shardStates.clear();
    _tornDown = true;
}

// Shared by both constructors: settles the sort key used for merging and widens the projection
// where needed. The merge compares documents on the router, so a sort field missing from the
// shards' replies would leave it nothing to compare.
void ParallelSortClusteredCursor::finishConstruction() {
    _numServers = static_cast<int>(_servers.size());
    _lastFrom = 0;
    _cursors.reset();

    if (!_querySpec.isEmpty()) {
        // Provisional for this path: startInit sets it again once it knows whether a single
        // primary shard applies the skip.
        _needToSkip = _querySpec.ntoskip();
        _sortKey = _querySpec.sort();
        _fields = _querySpec.fields();
        if (!_queryShards.empty())
            verify(_cInfo.isEmpty());
    }

    std::set<std::string> sortKeyFields, textScoreSortFields;
    BSONObjBuilder sortKeyBuilder;
    for (BSONObjIterator it(_sortKey); it.hasMore();) {
        const BSONElement e = it.next();
        if (LiteParsedQuery::isTextScoreMeta(e)) {
            textScoreSortFields.insert(e.fieldName());
            // A text score sort has a metadata expression as its value, which cannot serve as a
            // direction; the merge compares the returned score field, highest first.
            sortKeyBuilder.append(e.fieldName(), -1);
        } else {
            sortKeyFields.insert(e.fieldName());
            sortKeyBuilder.append(e);
        }
    }
    _sortKey = sortKeyBuilder.obj();

    if (!_sortKey.isEmpty() && !_fields.isEmpty()) {
        BSONObjBuilder fieldsBuilder;
        bool isInclusion = false;
        for (BSONObjIterator it(_fields); it.hasMore();) {
            const BSONElement e = it.next();
            fieldsBuilder.append(e);
            const std::string name = e.fieldName();
            if (LiteParsedQuery::isTextScoreMeta(e)) {
                textScoreSortFields.erase(name);
                continue;
            }
            bool removed = sortKeyFields.erase(name) > 0;
            // A projected parent covers sort keys below it: with the projection {a: 1}, the sort
            // key "a.b" needs no entry of its own. The trailing dot keeps "ab" from matching "a",
            // and the set's order puts all matches next to each other from lower_bound on.
            const std::string prefix = name + ".";
            for (auto sf = sortKeyFields.lower_bound(prefix);
                 sf != sortKeyFields.end() && sf->compare(0, prefix.size(), prefix) == 0;) {
                sf = sortKeyFields.erase(sf);
                removed = true;
            }
            if (!e.trueValue()) {
                // Excluding a sort field or its parent fails: {a: 0} with a sort on "a.b" would
                // remove the value the merge needs. Excluding a field unrelated to the sort
                // passes.
                uassert(13431, "have to have sort key in projection and removing it", !removed);
            } else if (e.type() != Object && e.type() != Array) {
                isInclusion = true;
            }
        }
        // Only an inclusion leaves out unnamed fields. {x: 1} with a sort on {a: 1} becomes {x: 1,
        // a: 1}, while {x: 0} already returns a and stays as it is.
        if (isInclusion)
            for (const std::string& sf : sortKeyFields)
                fieldsBuilder.append(sf, 1);
        _fields = fieldsBuilder.obj();
    }

    // The shards are queried with the spec's projection, not with _fields, so the widened one has
    // to be written back.
    if (!_querySpec.isEmpty())
        _querySpec.setFields(_fields);

    // Score fields are struck off only while walking a non-empty projection, so a text score sort
    // without any projection fails here too.
    uassert(17306, "have to have all text meta sort keys in projection", textScoreSortFields.empty());
}

bool ParallelSortClusteredCursor::isCommand() const {
    return nsCollectionPart(_querySpec.ns()) == "$cmd";
}

// Returns null for the legacy path, for a single shard reached as an unsharded primary, and for a
// shard that is not part of the query.
std::shared_ptr<const ChunkManager> ParallelSortClusteredCursor::getChunkManager(const Shard& shard) const {
    if (_querySpec.isEmpty() || !isVersioned())
        return nullptr;
    if (_shardStates.size() == 1 && !_shardStates.begin()->second.pcState->manager)
        return nullptr;
    auto found = _shardStates.find(shard);
    if (found == _shardStates.end())
        return nullptr;
    verify(found->second.pcState);
    return found->second.pcState->manager;
}

std::shared_ptr<DBClientCursor> ParallelSortClusteredCursor::getShardCursor(const Shard& shard) const {
    auto found = _shardStates.find(shard);
    if (found == _shardStates.end())
        return nullptr;
    verify(found->second.pcState);
    return found->second.pcState->cursor;
}

// Appends the fields of both documents in order without merging equal names, so a field present in
// both appears twice.
BSONObj ParallelSortClusteredCursor::concatenateDocuments(const BSONObj& a, const BSONObj& b) {
    BSONObjBuilder out;
    out.appendElements(a);
    out.appendElements(b);
    return out.obj();
}

// Puts the extra conditions where the server reads the filter. For {query: {a: 1}, orderby: {b:
// 1}} and {c: 2} the result is {query: {a: 1, c: 2}, orderby: {b: 1}}; a plain {a: 1} becomes {a:
// 1, c: 2}.
BSONObj ParallelSortClusteredCursor::addExtraConditions(const BSONObj& query, const BSONObj& extra) {
    if (!query.hasFieldNamed("query"))
        return concatenateDocuments(query, extra);
    BSONObjBuilder out;
    for (BSONObjIterator it(query); it.hasMore();) {
        const BSONElement e = it.next();
        if (std::string(e.fieldName()) == "query")
            out.append("query", concatenateDocuments(e.checkedObject(), extra));
        else
            out.append(e);
    }
    return out.obj();
}

// Routing and version checks use this namespace, while the request itself goes to the spec's own.
// They differ when CommandInfo names the collection that a command works on.
std::string ParallelSortClusteredCursor::versionedNamespace() const {
    return _cInfo.versionedNS.empty() ? _querySpec.ns() : _cInfo.versionedNS;
}

bool ParallelSortClusteredCursor::partialResultsAllowed(int options) const {
    return (options & kPartialResultsOption) != 0;
}

void ParallelSortClusteredCursor::init() {
    if (_initDone)
        return;
    // Set before the work starts, so a call after a failed set-up does nothing and does not try
    // again.
    _initDone = true;
    if (!_querySpec.isEmpty())
        startAndFinishInit();
    else
        initLegacy();
}

void ParallelSortClusteredCursor::startAndFinishInit() {
    startInit();
    finishInit();
}

// Binds the state to the routing data it was targeted with and brings the shard connection to the
// matching version before anything is sent. The version step may be skipped or may fail without
// ending the query when a replica set member other than the primary is eligible to answer.
void ParallelSortClusteredCursor::prepareShardConnection(const ParallelConnectionStatePtr& state,
                                                         const Shard& shard,
                                                         const std::shared_ptr<Shard>& primary,
                                                         const std::string& ns, const std::string& vinfo,
                                                         const std::shared_ptr<const ChunkManager>& manager) {
    if (manager)
        state->manager = manager;
    else if (primary)
        state->primary = primary;

    verify(! primary || shard == *primary || ! isVersioned());  // spaced as the failure line reads

    if (!state->conn)
        state->conn = std::make_shared<ShardConnection>(shard, ns, manager);

    // The raw connection, before the deferred version set-up runs.
    DBClientBase* const raw = state->conn->getRawConn();
    verify(raw);

    bool tolerated = false;
    if (raw->type() == ConnectionString::SET) {
        auto* set = dynamic_cast<DBClientReplicaSet*>(raw);
        tolerated = set && DBClientReplicaSet::isSecondaryEligible(_querySpec.ns(), _querySpec.query(),
                                                                   _querySpec.options());
        if (tolerated && set->isFailed()) {
            // With the primary known to be down, setting the version would need a server that does
            // not answer. The check is switched off before the caller's later get(), and the query
            // goes on to an eligible secondary.
            state->conn->donotCheckVersion();
            if (pcursorShouldWarn(pcursorPrimaryDownWarnings))
                warning() << "Primary for " << set->getServerAddress()
                          << " was down before, bypassing setShardVersion."
                          << " The local replica set view and targeting may be stale.";
            return;
        }
    }

    try {
        if (state->conn->setVersion()) {
            LOG(kPcursorLevel) << "needed to set remote version on connection to value "
                               << "compatible with " << vinfo;
        }
    } catch (const DBException&) {
        // A query that cannot use a secondary depends on the primary, so for it this failure is
        // final.
        if (!tolerated)
            throw;
        if (pcursorShouldWarn(pcursorCannotContactWarnings))
            warning() << "Cannot contact primary for " << raw->getServerAddress() << " to check shard version."
                      << " The local replica set view and targeting may be stale.";
    }
}

// Turns an error held in the first reply into an exception. It has to run before documents are
// handed out, or an error document would be merged as a result.
void ParallelSortClusteredCursor::_checkCursor(DBClientCursor* cursor) {
    verify(cursor);
    if (cursor->hasResultFlag(ResultFlag_ShardConfigStale)) {
        BSONObj error;
        cursor->peekError(&error);
        throw RecvStaleConfigException("_checkCursor", error, false);
    }
    // The stale flag is tested first so that it raises the exception type that leads to a reload;
    // other failures become a UserException, with code 0 if the server sent none.
    if (cursor->hasResultFlag(ResultFlag_ErrSet)) {
        uassert(ErrorCode::ProtocolError, "query failure reply holds no error document", cursor->more());
        const BSONObj error = cursor->next();
        const BSONElement code = error.getField("code");
        throw UserException(code.isNumber() ? code.numberInt() : 0, error.getField("$err").String());
    }
    // A command reports stale configuration within its reply document instead of through a flag.
    // peekOne keeps the reply in place for the reader.
    if (nsCollectionPart(cursor->getns()) == "$cmd") {
        const BSONObj reply = cursor->peekOne();
        const BSONElement code = reply.getField("code");
        if (!code.eoo() && code.checkedNumber() == SendStaleConfigException::kCode)
            throw RecvStaleConfigException("_checkCursor", reply, false);
    }
}

// Counts the stale answers of a namespace and decides how strongly to reload. The counts live as
// long as the cursor, so passes add up across startInit and finishInit.
void ParallelSortClusteredCursor::markStaleNamespace(const std::string& ns, const StaleConfigException& e,
                                                     bool& forceReload, bool& fullReload) {
    const ChunkVersion& received = e.getVersionReceived();
    const ChunkVersion& wanted = e.getVersionWanted();
    const bool receivedEpochSet = received.epoch() != OID();
    const bool wantedEpochSet = wanted.epoch() != OID();
    // A full reload is chosen when both epochs are set but differ, or when only one side has a
    // version. Versions that differ within the same epoch do not call for it.
    fullReload = (receivedEpochSet && wantedEpochSet && received.epoch() != wanted.epoch()) ||
                 (received.isSet() != wanted.isSet());

    auto entry = _staleTries.find(ns);
    if (entry == _staleTries.end())
        entry = _staleTries.emplace(ns, 1).first;
    const int tries = ++entry->second;
    if (tries >= kMaxStaleTries)
        throw SendStaleConfigException(ns, "too many retries of stale version info", received, wanted);
    // The first stale answer gives 2 and no forced reload; the second and third give 3 and 4 and
    // force one.
    forceReload = tries > 2;
}

// Counts first and reloads after, so the answer that uses up the limit throws without another
// reload.
void ParallelSortClusteredCursor::markAndReloadStaleNamespace(const std::string& staleNS,
                                                              const StaleConfigException& e, const std::string& ns,
                                                              const char* when) {
    bool forceReload = false, fullReload = false;
    markStaleNamespace(staleNS, e, forceReload, fullReload);
    LOG(fullReload ? kPcursorLevel : kPcursorQuietLevel)
        << "stale config of ns " << staleNS << " " << when << ", will retry with forced : " << forceReload
        << ", full : " << fullReload << causedBy(e);
    if (staleNS != ns)
        warning() << "versioned ns " << ns << " doesn't match stale config namespace " << staleNS;
    reloadStaleNamespace(staleNS, forceReload, fullReload);
}

void ParallelSortClusteredCursor::reloadStaleNamespace(const std::string& ns, bool forceReload,
                                                       bool fullReload) {
    if (!parallelCursorRouting().reloadNamespace(ns, forceReload, fullReload))
        warning() << "cannot reload database info for stale namespace " << ns;
}

// Asks the chunk manager for the shards that match the filter, preferring the command's own
// filter, or takes the primary alone. It also ends attempts on shards that an earlier pass used
// and the new routing data no longer needs.
std::set<Shard> ParallelSortClusteredCursor::findTargetShards(const std::shared_ptr<const ChunkManager>& manager,
                                                              const std::shared_ptr<Shard>& primary,
                                                              const std::string& vinfo) {
    std::set<Shard> todo;
    if (manager)
        manager->getShardsForQuery(todo, !_cInfo.cmdFilter.isEmpty() ? _cInfo.cmdFilter : _querySpec.filter());
    else if (primary)
        todo.insert(*primary);

    for (auto& [shard, mdata] : _shardStates) {
        if (todo.count(shard))
            continue;
        LOG(kPcursorLevel) << "closing cursor on shard " << shard
                           << " as the connection is no longer required by " << vinfo;
        // The entry stays in the map with an empty state; the later steps pass over it, and
        // finishInit erases it at the end.
        mdata.cleanup(true);
    }
    return todo;
}

// Brings one shard to the sent state. An attempt from an earlier pass is kept if its routing data
// still fits and it asked for no retry; otherwise it is cleaned up and a new state, connection and
// cursor are made.
void ParallelSortClusteredCursor::initShard(const Shard& shard, ParallelConnectionMetadata& mdata,
                                            const std::shared_ptr<const ChunkManager>& manager,
                                            const std::shared_ptr<Shard>& primary, const std::string& ns,
                                            const std::string& vinfo) {
    if (mdata.initialized) {
        verify(mdata.pcState);
        const ParallelConnectionStatePtr& state = mdata.pcState;
        bool compatiblePrimary = true;
        bool compatibleManager = true;
        if (primary && !state->primary)
            warning() << "Collection becoming unsharded detected";
        if (manager && !state->manager)
            warning() << "Collection becoming sharded detected";
        if (primary && state->primary && primary != state->primary)
            warning() << "Weird shift of primary detected";
        // Primaries are compared as pointers, so a different Shard object counts as a change.
        // Managers are compared by what matters for this shard, so a reload that moved chunks
        // elsewhere need not restart it.
        compatiblePrimary = primary && state->primary && primary == state->primary;
        compatibleManager = manager && state->manager && manager->compatibleWith(*state->manager, shard);
        if (compatiblePrimary || compatibleManager) {
            // The request already sent, or the cursor already open, remains usable, and sending
            // again would repeat the shard's work.
            if (!mdata.retryNext)
                return;
            mdata.cleanup(false);
        } else {
            mdata.cleanup(true);
        }
    } else {
        mdata.cleanup(false);
    }

    mdata.pcState = std::make_shared<ParallelConnectionState>();
    const ParallelConnectionStatePtr& state = mdata.pcState;
    prepareShardConnection(state, shard, primary, ns, vinfo, manager);

    if (!state->cursor) {
        int nToReturn = _querySpec.ntoreturn();
        int nToSkip = _querySpec.ntoskip();
        int batchSize = 0;
        if (!primary) {
            // Several shards: skip and limit apply after the merge.
            nToReturn = isCommand() ? 1 : 0;
            nToSkip = 0;
            const int n = _querySpec.ntoreturn();
            // Each shard might hold all documents of the result, so its batch covers skip and
            // limit together. A limit of 10 with a skip of 5 gives 15, and -10 gives -15, keeping
            // the sign; 0 stays 0.
            batchSize = n == 0 ? 0 : n > 0 ? n + _querySpec.ntoskip() : n - _querySpec.ntoskip();
        }
        state->cursor = std::make_shared<DBClientCursor>(
            state->conn->get(), _querySpec.ns(), _querySpec.query(), nToReturn, nToSkip,
            _querySpec.fields().isEmpty() ? nullptr : _querySpec.fieldsPtr(), _querySpec.options(),
            batchSize);
    }

    const bool lazy = state->conn->get()->lazySupported();
    if (lazy) {
        // Only sends. Because all shards get their request before finishInit waits on the first
        // one, they work at the same time.
        state->cursor->initLazy(mdata.retryNext);
    } else {
        const bool ok = nsCollectionPart(_querySpec.ns()) == "$cmd" ? state->cursor->initViaCommand()
                                                                    : state->cursor->init();
        uassert(15987,
                "could not fully initialize cursor on shard " + shardState(shard, mdata),
                ok);
        // The reply is already in, so finishInit must not call finishLazyInit. completed stays
        // false, so the reply is still checked there.
        mdata.finished = true;
    }
    // Cleared only after the cursor was started, since initLazy is told whether this is a retry.
    mdata.retryNext = false;
    mdata.initialized = true;

    LOG(kPcursorLevel) << "initialized " << (isCommand() ? "command " : "query ")
                       << (lazy ? "(lazily) " : "(full) ") << "on shard " << shardState(shard, mdata);
}

// Confirms, before waiting on any shard, that each live state belongs to a targeted shard and has
// been sent. Entries without a state are those dropped by targeting or by a tolerated failure.
void ParallelSortClusteredCursor::checkShardStates(const std::set<Shard>& todo, bool partialResults) const {
    for (const auto& [shard, mdata] : _shardStates) {
        if (!mdata.pcState)
            continue;
        verify(todo.find( shard ) != todo.end());
        verify(mdata.initialized == true);
        if (!mdata.completed)
            verify(mdata.pcState->conn->ok());
        verify(mdata.pcState->cursor);
        verify(mdata.pcState->primary || mdata.pcState->manager);
        verify(! mdata.retryNext);
        if (mdata.completed)
            verify(mdata.finished);
        if (mdata.finished)
            verify(mdata.initialized);
        if (!partialResults)
            verify(mdata.initialized);
    }
}

// Targets and sends. On stale routing data it reloads and calls itself, so when it returns the
// shards match the routing data of the last pass. Nothing is received here except from connections
// without lazy support.
void ParallelSortClusteredCursor::startInit() {
    const bool partialResults = partialResultsAllowed(_querySpec.options());
    const std::string ns = versionedNamespace();

    if (pcursorLevelEnabled()) {
        const std::string prefix =
            _totalTries > 0 ? "retrying (" + std::to_string(_totalTries) + " tries)" : "creating";
        LOG(kPcursorLevel) << prefix << " pcursor over " << _querySpec << " and " << _cInfo;
    }

    std::shared_ptr<const ChunkManager> manager;
    std::shared_ptr<Shard> primary;
    // Leaves exactly one of manager and primary to work with: the manager for a sharded
    // collection, the primary for an unsharded one.
    uassert(15989, "database not found for parallel cursor request",
            parallelCursorRouting().getChunkManagerOrPrimary(ns, manager, primary));

    std::string vinfo;
    if (pcursorLevelEnabled()) {
        if (manager)
            vinfo = "[" + manager->getns() + " @ " + manager->getVersion().toString() + "]";
        else
            vinfo = "[unsharded @ " + primary->toString() + "]";
    }

    // A primary shard applies the skip itself; the merge of several shards
    // applies it after merging, since each of them was asked for no skip.
    // Skipping in both places would drop documents of an unsharded
    // collection twice.
    _needToSkip = primary ? 0 : _querySpec.ntoskip();

    const std::set<Shard> todo = findTargetShards(manager, primary, vinfo);

    verify(todo.size());
    LOG(kPcursorLevel) << "initializing over " << todo.size() << " shards required by " << vinfo;

    // Passes started by finishInit count too, which bounds the two functions calling each other.
    _totalTries++;
    uassert(15986, "too many retries in total", _totalTries < kMaxSetUpPasses);

    for (const Shard& shard : todo) {
        ParallelConnectionMetadata& mdata = _shardStates[shard];
        LOG(kPcursorLevel) << "initializing on shard " << shardState(shard, mdata);
        try {
            initShard(shard, mdata, manager, primary, ns, vinfo);
        } catch (const StaleConfigException& e) {
            // The reload goes to the namespace the server named, which can differ from the one
            // being queried.
            markAndReloadStaleNamespace(e.getns().empty() ? ns : e.getns(), e, ns, "during initialization");
            startInit();
            // The inner call has gone through all the shards, including the state check, and this
            // call's targets are out of date.
            return;
        } catch (SocketException& e) {
            warning() << "socket exception when initializing on " << shardState(shard, mdata) << causedBy(e);
            e.setSourceShard(shard.getName());
            // Must be set before cleanup, so that the connection is killed. With partial results
            // allowed the shard is then left with an empty state, and finishInit goes on without
            // it.
            mdata.errored = true;
            if (!partialResults)
                throw;
            mdata.cleanup(true);
        } catch (DBException& e) {
            warning() << "db exception when initializing on " << shardState(shard, mdata) << causedBy(e);
            e.setSourceShard(shard.getName());
            mdata.errored = true;
            // Partial results excuse only this one code; any other database error ends the query
            // even with the option set.
            if (!partialResults || e.getCode() != 15925)
                throw;
            mdata.cleanup(true);
        } catch (const std::exception& e) {
            warning() << "exception when initializing on " << shardState(shard, mdata) << causedBy(e);
            mdata.errored = true;
            throw;
        } catch (...) {
            warning() << "unknown exception when initializing on " << shardState(shard, mdata);
            mdata.errored = true;
            throw;
        }
    }

    checkShardStates(todo, partialResults);
}

// Waits for each shard's first reply, checks it, and builds the merge array. Stale answers and
// retry requests are gathered over all shards first, then handled by one new pass, in which shards
// already completed and still compatible are not queried again.
void ParallelSortClusteredCursor::finishInit() {
    const bool partialResults = partialResultsAllowed(_querySpec.options());
    const std::string ns = versionedNamespace();
    bool retry = false;
    std::map<std::string, RecvStaleConfigException> staleNSExceptions;

    LOG(kPcursorLevel) << "finishing over " << _shardStates.size() << " shards";

    for (auto& [shard, mdata] : _shardStates) {
        LOG(kPcursorLevel) << "finishing on shard " << shardState(shard, mdata);
        if (!mdata.pcState)
            continue;
        const ParallelConnectionStatePtr& state = mdata.pcState;
        try {
            // A completed shard's connection has been attached to its cursor, so after a repeated
            // pass it is no longer expected here.
            if (!mdata.completed)
                verify(state->conn && state->conn->ok());
            verify(state->cursor);
            verify(state->manager || state->primary);
            verify(! state->manager || ! state->primary);

            if (!mdata.finished) {
                // Set before the call: if receiving throws, cleanup must not try to read the same
                // reply again.
                mdata.finished = true;
                mdata.retryNext = false;
                if (state->cursor->finishLazyInit(mdata.retryNext)) {
                    mdata.completed = false;
                } else if (mdata.retryNext) {
                    // The state is kept with retryNext set, so initShard in the next pass sends
                    // again and tells the cursor it is a retry.
                    retry = true;
                    continue;
                } else {
                    // Caught by the DBException handler of this same try, which tolerates code
                    // 15988 when partial results are allowed.
                    uassertFailed(15988, "error querying server");
                }
            }

            if (!mdata.completed) {
                mdata.completed = true;
                _checkCursor(state->cursor.get());
                // Hands the connection over to the cursor, which needs it to fetch further
                // batches. From here on conn->ok() is false, as the final checks require.
                state->cursor->attach(state->conn.get());
                LOG(kPcursorLevel) << "finished on shard " << shardState(shard, mdata);
            }
        } catch (RecvStaleConfigException& e) {
            retry = true;
            const std::string staleNS = e.getns().empty() ? ns : e.getns();
            // emplace would keep an older entry, so that is erased first. With one exception for
            // each namespace, three shards stale for the same collection cost one try, not three.
            staleNSExceptions.erase(staleNS);
            staleNSExceptions.emplace(staleNS, e);
            // Drops the state, so the next pass queries this shard anew.
            mdata.cleanup(true);
        } catch (SocketException& e) {
            warning() << "socket exception when finishing on " << shardState(shard, mdata) << causedBy(e);
            mdata.errored = true;
            if (!partialResults)
                throw;
            mdata.cleanup(true);
        } catch (DBException& e) {
            if (e.getCode() == 15988) {
                warning() << "exception when receiving data from " << shardState(shard, mdata) << causedBy(e);
                mdata.errored = true;
                if (!partialResults)
                    throw;
                mdata.cleanup(true);
                continue;
            }
            warning() << "db exception when finishing on " << shardState(shard, mdata) << causedBy(e);
            mdata.errored = true;
            throw;
        } catch (const std::exception& e) {
            warning() << "exception when finishing on " << shardState(shard, mdata) << causedBy(e);
            mdata.errored = true;
            throw;
        } catch (...) {
            warning() << "unknown exception when finishing on " << shardState(shard, mdata);
            mdata.errored = true;
            throw;
        }
    }

    if (retry) {
        // All reloads come before the new pass, so it is targeted with fresh data for each stale
        // namespace. Any of them can throw when its tries are used up.
        for (const auto& [staleNS, e] : staleNSExceptions)
            markAndReloadStaleNamespace(staleNS, e, ns, "on finishing query");
        startInit();
        finishInit();
        // The inner call has already built _cursors, and building them again here would discard
        // its work.
        return;
    }

    for (auto it = _shardStates.begin(); it != _shardStates.end();) {
        ParallelConnectionMetadata& mdata = it->second;
        if (!mdata.pcState) {
            log() << "PCursor erasing empty state " << mdata.toBSON();
            // Shards without a state have no cursor to merge; removing them first keeps the array
            // size equal to the number of live shards.
            it = _shardStates.erase(it);
            continue;
        }
        verify(mdata.initialized == true);
        verify(mdata.finished == true);
        verify(mdata.completed == true);
        verify(! mdata.pcState->conn->ok());
        verify(mdata.pcState->cursor);
        verify(mdata.pcState->primary || mdata.pcState->manager);
        ++it;
    }

    _cursors = std::make_unique<FilteringClientCursor[]>(_shardStates.size());
    int index = 0;
    for (auto& [shard, mdata] : _shardStates) {
        // The merge array follows the order of _shardStates. Each entry shares the shard's cursor
        // and points at its record, so the records must stay in place while the array is in use.
        _cursors[index++].reset(mdata.pcState->cursor, &mdata);
        _servers.insert(ServerQuerySpec(shard.getConnString(), BSONObj(), BSONObj()));
    }
    _numServers = index;
}

// Tells whether the merged stream has another document, and applies the skip on its first call.
// next() does not skip by itself, so more() has to be asked before the first next().
bool ParallelSortClusteredCursor::more() {
    if (_needToSkip > 0) {
        int n = _needToSkip;
        // Zeroed before the loop because the loop calls more() itself, which would otherwise start
        // skipping again.
        _needToSkip = 0;
        while (n > 0 && more()) {
            next();
            n--;
        }
        // Keeps what could not be skipped: a skip of 5 over 3 documents leaves 2.
        _needToSkip = n;
    }
    for (int i = 0; i < _numServers; i++)
        if (_cursors[i].more())
            return true;
    return false;
}

// Takes the smallest waiting document of all cursors by _sortKey, or without a sort key the first
// one found. Each shard returns its documents already sorted, so comparing the heads is enough.
BSONObj ParallelSortClusteredCursor::next() {
    BSONObj best;
    int bestFrom = -1;
    for (int j = 0; j < _numServers; j++) {
        // Starts after the cursor used last, so that unsorted reads take turns: with three cursors
        // and _lastFrom 1 the order is 2, 0, 1. A _lastFrom of -1 starts at 0.
        const int i = (j + _lastFrom + 1) % _numServers;
        FilteringClientCursor& cursor = _cursors[i];
        if (!cursor.more()) {
            if (cursor.rawMData())
                cursor.rawMData()->pcState->done = true;
            continue;
        }
        const BSONObj candidate = cursor.peek();
        if (best.isEmpty()) {
            best = candidate;
            bestFrom = i;
            if (_sortKey.isEmpty())
                break;
            continue;
        }
        // On equal keys the later candidate wins. With _lastFrom 0 and three equal heads the order
        // is 1, 2, 0, so cursor 0 is used again.
        if (best.woSortOrder(candidate, _sortKey, true) < 0)
            continue;
        best = candidate;
        bestFrom = i;
    }
    _lastFrom = bestFrom;
    uassert(10019, "no more elements", !best.isEmpty());
    // peek left the document in its cursor, so only the chosen one advances and the others keep
    // theirs for the next comparison.
    _cursors[bestFrom].next();
    if (_cursors[bestFrom].rawMData())
        _cursors[bestFrom].rawMData()->pcState->count++;
    return best;
}

// The working state of one legacy set-up. queries, conns and _cursors share one index, and
// retryQueries holds such indexes, so no entry may be left out in the middle.
struct ParallelSortClusteredCursor::LegacyInitState {
    bool partialResults = false;
    std::vector<ServerQuerySpec> queries;
    std::set<int> retryQueries;
    int finishedQueries = 0;
    std::vector<std::shared_ptr<ShardConnection>> conns;
    std::vector<std::string> servers;
    std::vector<std::string> staleConfigExs, socketExs, otherExs;
    bool allConfigStale = false;
};

// Sends to all servers in the first pass and later only to those in retryQueries. Returns how many
// queries the receiving step should look at; it stops early at an error that will end the set-up.
int ParallelSortClusteredCursor::sendLegacyQueries(LegacyInitState& st, bool firstPass) {
    int num = 0;
    for (const ServerQuerySpec& sq : st.queries) {
        const int i = num++;
        if (!firstPass && !st.retryQueries.count(i))
            continue;
        const BSONObj q = sq._extra.isEmpty() ? _query : addExtraConditions(_query, sq._extra);
        const std::string errLoc = " @ " + sq._server;

        if (firstPass) {
            try {
                st.conns.push_back(std::make_shared<ShardConnection>(sq._server, _ns));
            } catch (const std::exception& e) {
                st.socketExs.push_back(e.what() + errLoc);
                if (!st.partialResults) {
                    // No connection was stored for this index, so it is taken out of the count and
                    // the receiving step does not reach it.
                    num--;
                    break;
                }
                // A placeholder keeps the later connections at the index of their query.
                st.conns.push_back(nullptr);
                continue;
            }
            st.servers.push_back(sq._server);
        }

        // prepareShardConnection merely logs this case, but here a connection that needed its
        // version set counts as stale and ends the pass. The exception is built only for its text.
        if (st.conns[i]->setVersion()) {
            st.conns[i]->done();
            st.staleConfigExs.push_back(
                "stale config detected for " +
                RecvStaleConfigException(_ns, "ParallelCursor::_init", ChunkVersion(), ChunkVersion(), true)
                    .toString() +
                errLoc);
            break;
        }

        LOG(5) << "ParallelSortClusteredCursor::init server:" << sq._server << " ns:" << _ns
               << " query:" << q << " _fields:" << _fields << " options: " << _options;

        // Created without skip or limit, since the merge applies the skip. A batch size, if set,
        // is enlarged by it: 20 with a skip of 5 asks for 25.
        if (!_cursors[i].raw())
            _cursors[i].reset(std::make_unique<DBClientCursor>(
                st.conns[i]->get(), _ns, q, 0, 0, _fields.isEmpty() ? nullptr : &_fields, _options,
                _batchSize == 0 ? 0 : _batchSize + _needToSkip));

        try {
            _cursors[i].raw()->initLazy(!firstPass);
        } catch (const SocketException& e) {
            st.socketExs.push_back(e.what() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
            if (!st.partialResults)
                break;
        } catch (const std::exception& e) {
            st.otherExs.push_back(e.what() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
            break;
        }
    }
    return num;
}

// Reads the reply for each query sent in this pass and sorts the outcome into finished, to be
// retried, or one of the error lists. A failed server loses its cursor and hands back its
// connection, and the loop goes on so that the other replies are read too.
void ParallelSortClusteredCursor::receiveLegacyReplies(LegacyInitState& st, int num, bool firstPass) {
    for (int i = 0; i < num; i++) {
        const std::string errLoc = " @ " + st.queries[i]._server;
        if (!_cursors[i].raw() || (!firstPass && !st.retryQueries.count(i))) {
            if (st.conns[i])
                st.conns[i]->done();
            continue;
        }
        verify(st.conns[i]);
        // Taken out before receiving and put back only if the server asks again, so the set ends
        // up holding just the queries for the next pass.
        st.retryQueries.erase(i);

        bool retry = false;
        try {
            if (!_cursors[i].raw()->finishLazyInit(retry)) {
                warning() << "invalid result from " << st.conns[i]->getHost() << (retry ? ", retrying" : "");
                _cursors[i].reset(nullptr);
                if (!retry) {
                    st.socketExs.push_back("error querying server: " + st.queries[i]._server);
                    st.conns[i]->done();
                } else {
                    // The connection is not handed back here, because the next pass sends through
                    // it again; only the cursor is made anew.
                    st.retryQueries.insert(i);
                }
                continue;
            }
        } catch (const StaleConfigException& e) {
            // Set only when a server's reply reported the staleness, not when sendLegacyQueries
            // found it while setting the version.
            st.allConfigStale = true;
            st.staleConfigExs.push_back("stale config detected when receiving response for " + e.toString() +
                                        errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
            continue;
        } catch (const SocketException& e) {
            st.socketExs.push_back(e.what() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
            continue;
        } catch (const std::exception& e) {
            st.otherExs.push_back(e.what() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
            continue;
        }

        try {
            // Attached before the check, so a reply that fails the check loses its cursor again in
            // the handlers below.
            _cursors[i].raw()->attach(st.conns[i].get());
            _checkCursor(_cursors[i].raw());
            st.finishedQueries++;
        } catch (const StaleConfigException& e) {
            st.allConfigStale = true;
            st.staleConfigExs.push_back("stale config detected for " + e.toString() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
        } catch (const std::exception& e) {
            st.otherExs.push_back(e.what() + errLoc);
            _cursors[i].reset(nullptr);
            st.conns[i]->done();
        }
    }
}

// Joins the collected messages and decides whether they are fatal. Socket errors alone are only
// logged when partial results are allowed; stale configuration and other errors always throw.
void ParallelSortClusteredCursor::reportLegacyErrors(const LegacyInitState& st) const {
    const bool throwException = (!st.socketExs.empty() && !st.partialResults) || !st.staleConfigExs.empty() ||
                                !st.otherExs.empty();
    if (!st.socketExs.empty() || !st.staleConfigExs.empty() || !st.otherExs.empty()) {
        std::vector<std::string> all = st.staleConfigExs;
        all.insert(all.end(), st.otherExs.begin(), st.otherExs.end());
        all.insert(all.end(), st.socketExs.begin(), st.socketExs.end());
        const std::string errMsg =
            "could not initialize cursor across all shards because : " + pcursorJoin(all, " :: and :: ");
        // Stale configuration takes precedence over other errors, so the caller gets the exception
        // type that tells it routing data was out of date.
        if (throwException && !st.staleConfigExs.empty())
            throw RecvStaleConfigException(_ns, errMsg, ChunkVersion(), ChunkVersion(), !st.allConfigStale);
        if (throwException)
            throw DBException(errMsg, 14827);
        warning() << errMsg;
    }
}

// Repeats sending and receiving until no server asks for a retry or an error ends the set-up.
// Unlike startInit it does not reload routing data; a stale answer goes to the caller as an
// exception.
void ParallelSortClusteredCursor::initLegacy() {
    verify(! _cursors);
    _cursors = std::make_unique<FilteringClientCursor[]>(_numServers);
    LegacyInitState st;
    st.partialResults = partialResultsAllowed(_options);
    st.queries.assign(_servers.begin(), _servers.end());
    int retries = -1;

    do {
        retries++;
        const bool firstPass = st.retryQueries.empty();
        if (!firstPass) {
            log() << "retrying " << (st.partialResults ? "(partial) " : "") << "parallel connection to ";
            for (int q : st.retryQueries)
                log() << st.queries[q]._server << ", ";
            log() << st.finishedQueries << " finished queries.";
        }

        const int num = sendLegacyQueries(st, firstPass);
        receiveLegacyReplies(st, num, firstPass);

        // A server that keeps asking for its request again ends the set-up
        // with a coded error rather than an internal check; its connection,
        // kept for the next pass, goes back.
        if (retries >= kMaxLegacyRetries - 1 && !st.retryQueries.empty()) {
            for (int q : st.retryQueries) {
                st.otherExs.push_back("server keeps asking to retry the query @ " + st.queries[q]._server);
                st.conns[q]->done();
            }
            st.retryQueries.clear();
        }
    } while (!st.retryQueries.empty() && (st.socketExs.empty() || st.partialResults) &&
             st.staleConfigExs.empty() && st.otherExs.empty());

    for (const auto& conn : st.conns)
        verify(! (conn) || ! (conn)->ok());

    reportLegacyErrors(st);

    if (retries > 0)
        log() << "successfully finished parallel query after " << retries << " retries";
}

BSONObj ParallelSortClusteredCursor::toBSON() const {
    BSONObjBuilder b;
    b.append("tries", _totalTries);
    {
        BSONObjBuilder cursors(b.subobjStart("cursors"));
        for (const auto& [shard, mdata] : _shardStates)
            cursors.append(shard.toString(), mdata.toBSON());
        cursors.done();
    }
    {
        BSONObjBuilder staleTries(b.subobjStart("staleTries"));
        for (const auto& [ns, tries] : _staleTries)
            staleTries.append(ns, tries);
        staleTries.done();
    }
    return b.obj();
}

std::string ParallelSortClusteredCursor::toString() const {
    return "PCursor : " + toBSON().toString();
}

void ParallelSortClusteredCursor::listQueryShards(std::set<Shard>& shards) const {
    for (const auto& entry : _shardStates)
        shards.insert(entry.first);
}

// Groups the explain documents by shard address. They are copied with getOwned because a peeked
// document can depend on the cursor's buffer, and peeking leaves the cursor where it was.
void ParallelSortClusteredCursor::collectShardExplains(std::map<std::string, std::vector<BSONObj>>& out) const {
    std::set<Shard> shards;
    listQueryShards(shards);
    for (const Shard& shard : shards) {
        const std::shared_ptr<DBClientCursor> cursor = getShardCursor(shard);
        out[shard.getAddress().toString()].push_back(cursor ? cursor->peekOne().getOwned() : BSONObj());
    }
}

// Needs a finished init(), as the shard states supply the documents. For a sharded query it lists
// each shard's explain and adds totals over them.
void ParallelSortClusteredCursor::explain(BSONObjBuilder& b) {
    std::map<std::string, std::vector<BSONObj>> out;
    if (_querySpec.isEmpty() || (_shardStates.size() == 1 && !_shardStates.begin()->second.pcState->manager)) {
        collectShardExplains(out);
        verify(out.size() == 1);
        const std::vector<BSONObj>& l = out.begin()->second;
        verify(l.size() == 1);
        // A single unsharded primary has run the whole query, so its explain is returned as it
        // stands, without the shards section or totals.
        b.appendElements(l[0]);
        return;
    }

    collectShardExplains(out);
    b.append("clusteredType", clusteredType());

    std::map<std::string, long long> counters;
    long long millis = 0;
    double numExplains = 0;
    std::string cursorType;
    BSONObj indexBounds;
    BSONObj oldPlan;
    {
        BSONObjBuilder shards(b.subobjStart("shards"));
        for (const auto& [server, docs] : out) {
            BSONArrayBuilder arr(shards.subarrayStart(server));
            for (const BSONObj& doc : docs) {
                arr.append(doc);
                for (BSONObjIterator it(doc); it.hasMore();) {
                    const BSONElement e = it.next();
                    // Sums every field whose name starts with n, so counters need no list here:
                    // nscanned of 4 and 6 on two shards is reported as 10.
                    if (e.fieldName()[0] == 'n')
                        counters[e.fieldName()] += e.numberLong();
                }
                millis += doc.getField("millis").numberLong();
                numExplains++;
                const BSONElement cursor = doc.getField("cursor");
                if (cursor.type() == String) {
                    if (cursorType.empty())
                        cursorType = cursor.String();
                    else if (cursorType != cursor.String())
                        cursorType = "multiple";
                }
                if (doc.getField("indexBounds").type() == Object)
                    indexBounds = doc.getField("indexBounds").embeddedObject().getOwned();
                if (doc.getField("oldPlan").type() == Object)
                    oldPlan = doc.getField("oldPlan").embeddedObject().getOwned();
            }
            arr.done();
        }
        shards.done();
    }

    b.append("cursor", cursorType);
    for (const auto& [name, total] : counters)
        b.appendFittingNumber(name, total);
    b.appendFittingNumber("millisShardTotal", millis);
    // numExplains is a double, so the quotient is cut only by the cast: 7 ms over 2 explains is
    // 3.5 and is reported as 3.
    b.append("millisShardAvg", numExplains == 0 ? 0 : static_cast<int>(millis / numExplains));
    b.append("numQueries", static_cast<int>(numExplains));
    b.append("numShards", static_cast<int>(out.size()));
    // Bounds and old plan hold the last document's values, so they are reported only when one
    // server contributed.
    if (out.size() == 1) {
        b.append("indexBounds", indexBounds);
        if (!oldPlan.isEmpty())
            b.append("oldPlan", oldPlan);
    }
}

}  // namespace telvo
