// The parallel cursor: one query run on several servers or shards at once,
// the union of their results handed out as one stream, merged in sort-key
// order when the query carries a sort and read round robin otherwise.
//
// ParallelSortClusteredCursor is built in one of two forms. The query-spec
// form (a QuerySpec and a CommandInfo) finds its shards through the router's
// routing data (ParallelCursorRouting), opens a versioned ShardConnection
// per shard from the calling thread's pool, sends the query to all of them
// before reading any reply, and after a stale-configuration answer reloads
// the routing data and starts again, a bounded number of times. The legacy
// form (a set of ServerQuerySpec) connects to each listed server directly.
// Both end with one FilteringClientCursor per server, which more and next
// merge.
//
// The records it is built from: QuerySpec and CommandInfo (what to run and
// what decides the shards), ServerQuerySpec (one server of the legacy
// form), ParallelConnectionState (one attempt on one shard: its connection,
// cursor and routing), ParallelConnectionMetadata (the cursor's bookkeeping
// of one shard), FilteringClientCursor (one shard's stream with one
// look-ahead document).
//
// A parallel cursor and its records belong to the operation that made them
// and are used by one thread, the one that made the cursor: its shard
// connections come from and go back to that thread's pool. Replies are
// untrusted: an answer never fails an internal check; it ends in a coded
// error naming the server.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

class ChunkManager;
class DBClientCursor;
class ShardConnection;
class StaleConfigException;

// What the parallel cursor asks of the router's catalog. The catalog
// registers its face at start-up (setParallelCursorRouting); the default
// face knows no database, so a query-spec cursor fails with 15989. Calls
// come from the thread that initializes a cursor.
class ParallelCursorRouting {
public:
    virtual ~ParallelCursorRouting() = default;
    // The routing of ns: false when its database has no configuration;
    // otherwise exactly one of manager (a sharded collection) and primary
    // (the database's primary shard) is set. The same routing answers with
    // the same objects until it is reloaded.
    virtual bool getChunkManagerOrPrimary(const std::string& ns, std::shared_ptr<const ChunkManager>& manager,
                                          std::shared_ptr<Shard>& primary) {
        (void)ns;
        (void)manager;
        (void)primary;
        return false;
    }
    // Refreshes the routing of ns (the database entry too when fullReload);
    // false when the database is gone or unknown.
    virtual bool reloadNamespace(const std::string& ns, bool forceReload, bool fullReload) {
        (void)ns;
        (void)forceReload;
        (void)fullReload;
        return false;
    }
};

ParallelCursorRouting& parallelCursorRouting();
// Installs routing (null: the default) and returns the one it replaces.
std::unique_ptr<ParallelCursorRouting> setParallelCursorRouting(std::unique_ptr<ParallelCursorRouting> routing);

// A query to run on every shard that holds data for it. Empty exactly when
// ns is empty.
class QuerySpec {
public:
    QuerySpec() = default;
    QuerySpec(const std::string& ns, const BSONObj& query, const BSONObj& fields, int ntoskip, int ntoreturn,
              int options);

    bool isEmpty() const {
        return _ns.empty();
    }
    const std::string& ns() const {
        return _ns;
    }
    int ntoskip() const {
        return _ntoskip;
    }
    int ntoreturn() const {
        return _ntoreturn;
    }
    int options() const {
        return _options;
    }
    BSONObj query() const {
        return _query;
    }
    BSONObj fields() const {
        return _fields;
    }
    // The address of the projection the shard cursors are given; valid as
    // long as this spec.
    const BSONObj* fieldsPtr() const {
        return &_fields;
    }
    BSONObj filter() const {
        return _queryWrapper.getFilter();
    }
    BSONObj sort() const {
        return _queryWrapper.getSort();
    }
    void setFields(const BSONObj& fields) {
        _fields = fields.getOwned();
    }
    std::string toString() const;

private:
    std::string _ns;
    int _ntoskip = 0;
    int _ntoreturn = 0;
    int _options = 0;
    BSONObj _query;
    BSONObj _fields;
    Query _queryWrapper;
};

// What a command run through the parallel cursor is targeted by. Empty
// exactly when versionedNS is empty.
class CommandInfo {
public:
    CommandInfo() = default;
    CommandInfo(const std::string& versionedNS, const BSONObj& filter)
        : versionedNS(versionedNS), cmdFilter(filter.getOwned()) {}

    bool isEmpty() const {
        return versionedNS.empty();
    }
    std::string toString() const;

    std::string versionedNS;
    BSONObj cmdFilter;
};

std::ostream& operator<<(std::ostream& out, const QuerySpec& spec);
std::ostream& operator<<(std::ostream& out, const CommandInfo& info);

// One server of the legacy form: its connection string text, extra
// conditions for it alone, and an ordering that places it in a set.
class ServerQuerySpec {
public:
    ServerQuerySpec(const std::string& server, const BSONObj& extra, const BSONObj& ordering)
        : _server(server), _extra(extra.getOwned()), _ordering(ordering.getOwned()) {}

    // A strict weak order, as a set requires: entries without an ordering
    // first, then by ordering, then by server, then by extra conditions.
    bool operator<(const ServerQuerySpec& other) const;

    std::string _server;
    BSONObj _extra;
    BSONObj _ordering;
};

// One attempt to read from one shard.
class ParallelConnectionState {
public:
    BSONObj toBSON() const;

    std::shared_ptr<ShardConnection> conn;
    std::shared_ptr<DBClientCursor> cursor;
    std::shared_ptr<const ChunkManager> manager;
    std::shared_ptr<Shard> primary;
    long long count = 0;
    bool done = false;
};

using ParallelConnectionStatePtr = std::shared_ptr<ParallelConnectionState>;

// The parallel cursor's record of one shard. Copies share the state.
class ParallelConnectionMetadata {
public:
    ParallelConnectionMetadata() = default;
    ParallelConnectionMetadata(const ParallelConnectionMetadata&) = default;
    ParallelConnectionMetadata& operator=(const ParallelConnectionMetadata&) = default;
    // A full cleanup.
    ~ParallelConnectionMetadata();

    // Ends the shard's attempt; without full a state kept for a retry
    // survives. Only retryNext may still be set afterwards.
    void cleanup(bool full = true);
    BSONObj toBSON() const;

    ParallelConnectionStatePtr pcState;
    bool retryNext = false;
    bool initialized = false;
    bool finished = false;
    bool completed = false;
    bool errored = false;
};

// One shard's result stream: drops the documents its filter does not match
// and keeps one look-ahead document, which points into the current batch
// and is copied only when it is the batch's last.
class FilteringClientCursor {
public:
    // A filter the matcher refuses fails the construction (16810).
    explicit FilteringClientCursor(const BSONObj& filter = BSONObj());
    FilteringClientCursor(std::unique_ptr<DBClientCursor> cursor, const BSONObj& filter = BSONObj());
    ~FilteringClientCursor();
    FilteringClientCursor(const FilteringClientCursor&) = delete;
    FilteringClientCursor& operator=(const FilteringClientCursor&) = delete;

    // Takes cursor over (null: none); done exactly when none was given.
    void reset(std::unique_ptr<DBClientCursor> cursor);
    // Shares cursor with a shard's state, whose record mdata is.
    void reset(std::shared_ptr<DBClientCursor> cursor, ParallelConnectionMetadata* mdata);

    bool more();
    // Internal assertion without a document.
    BSONObj next();
    // The look-ahead document, empty when the stream is exhausted.
    BSONObj peek();

    DBClientCursor* raw() const {
        return _cursor.get();
    }
    ParallelConnectionMetadata* rawMData() const {
        return _mdata;
    }

private:
    void _advance();

    Matcher2 _filter;
    std::shared_ptr<DBClientCursor> _cursor;
    ParallelConnectionMetadata* _mdata = nullptr;
    BSONObj _next;
    bool _done = true;
};

class ParallelSortClusteredCursor {
public:
    // The query-spec form.
    ParallelSortClusteredCursor(const QuerySpec& qSpec, const CommandInfo& cInfo = CommandInfo());
    // The legacy form: the query's sort is the merge order.
    ParallelSortClusteredCursor(const std::set<ServerQuerySpec>& servers, const std::string& ns, const Query& q,
                                int options = 0, const BSONObj& fields = BSONObj());
    ~ParallelSortClusteredCursor();
    ParallelSortClusteredCursor(const ParallelSortClusteredCursor&) = delete;
    ParallelSortClusteredCursor& operator=(const ParallelSortClusteredCursor&) = delete;

    // Sets the cursor up once; later calls do nothing, also after a failed
    // first one.
    void init();
    void startAndFinishInit();
    void startInit();
    void finishInit();

    bool more();
    // UserException 10019 "no more elements" when none is left.
    BSONObj next();

    // The combined explain output of the shards; after init.
    void explain(BSONObjBuilder& b);
    std::string clusteredType() const {
        return "ParallelSort";
    }

    BSONObj toBSON() const;
    std::string toString() const;

    bool isVersioned() const {
        return _queryShards.empty();
    }
    bool isCommand() const;
    std::shared_ptr<const ChunkManager> getChunkManager(const Shard& shard) const;
    std::shared_ptr<DBClientCursor> getShardCursor(const Shard& shard) const;

    static BSONObj addExtraConditions(const BSONObj& query, const BSONObj& extra);
    static BSONObj concatenateDocuments(const BSONObj& a, const BSONObj& b);

    // Counts a stale-configuration event on ns: UserException 13388 (a
    // SendStaleConfigException) at the fourth within this cursor.
    void markStaleNamespace(const std::string& ns, const StaleConfigException& e, bool& forceReload,
                            bool& fullReload);
    void reloadStaleNamespace(const std::string& ns, bool forceReload, bool fullReload);
    // Throws when a first reply reports a stale configuration or an error.
    static void _checkCursor(DBClientCursor* cursor);

    void collectShardExplains(std::map<std::string, std::vector<BSONObj>>& out) const;
    void listQueryShards(std::set<Shard>& shards) const;

    // The merge order and projection the cursor settled on.
    const BSONObj& sortKey() const {
        return _sortKey;
    }
    const BSONObj& fields() const {
        return _fields;
    }

private:
    void finishConstruction();
    void initLegacy();
    // What the passes of initLegacy share: the queries, their connections,
    // the retry set and the error texts of the three kinds.
    struct LegacyInitState;
    // The send loop of one legacy pass: the number of queries handled.
    int sendLegacyQueries(LegacyInitState& st, bool firstPass);
    // The receive loop of one legacy pass over the num queries sent.
    void receiveLegacyReplies(LegacyInitState& st, int num, bool firstPass);
    // Throws the legacy set-up's errors as one exception, or warns of socket
    // errors that partial results allow.
    void reportLegacyErrors(const LegacyInitState& st) const;
    // The shards the query-spec set-up asks, from the routing data just
    // read; the cursors of shards no longer needed are ended.
    std::set<Shard> findTargetShards(const std::shared_ptr<const ChunkManager>& manager,
                                     const std::shared_ptr<Shard>& primary, const std::string& vinfo);
    // Sends the query to one target shard, or keeps its compatible state:
    // steps of startInit whose exceptions startInit handles.
    void initShard(const Shard& shard, ParallelConnectionMetadata& mdata,
                   const std::shared_ptr<const ChunkManager>& manager, const std::shared_ptr<Shard>& primary,
                   const std::string& ns, const std::string& vinfo);
    // The internal checks of every shard state at the end of startInit.
    void checkShardStates(const std::set<Shard>& todo, bool partialResults) const;
    void prepareShardConnection(const ParallelConnectionStatePtr& state, const Shard& shard,
                                const std::shared_ptr<Shard>& primary, const std::string& ns,
                                const std::string& vinfo, const std::shared_ptr<const ChunkManager>& manager);
    // The stale-configuration event e on staleNS, met while versioning ns
    // (when says at which step): counted, logged and followed by a reload.
    void markAndReloadStaleNamespace(const std::string& staleNS, const StaleConfigException& e,
                                     const std::string& ns, const char* when);
    // The versioned namespace: the command's when it names one.
    std::string versionedNamespace() const;
    bool partialResultsAllowed(int options) const;

    bool _initDone = false;
    bool _tornDown = false;
    std::set<Shard> _queryShards;
    QuerySpec _querySpec;
    CommandInfo _cInfo;
    std::map<std::string, int> _staleTries;
    int _totalTries = 0;
    std::map<Shard, ParallelConnectionMetadata> _shardStates;
    int _numServers = 0;
    int _lastFrom = 0;
    std::set<ServerQuerySpec> _servers;
    BSONObj _sortKey;
    std::unique_ptr<FilteringClientCursor[]> _cursors;
    int _needToSkip = 0;
    std::string _ns;
    BSONObj _query;
    int _options = 0;
    BSONObj _fields;
    int _batchSize = 0;
};

}  // namespace telvo
