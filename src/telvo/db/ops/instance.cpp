#include "telvo/db/ops/instance.h"

#include <cstring>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/replication_observer.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/ops/insert.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/query/delete.h"
#include "telvo/db/query/new_find.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

constexpr int kMaxUpdateDocumentBytes = 16 * 1024 * 1024;
constexpr int kKillCursorsFixedBytes = 24;
// Requests that take longer are logged with their report.
constexpr long long kSlowOperationThresholdMs = 100;

std::int64_t readLE64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<std::int64_t>(v);
}

std::int32_t readLE32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<std::int32_t>(v);
}

void throwIfNotOK(const Status& status) {
    if (!status.isOK())
        uassertFailed(status.location() != 0 ? status.location() : status.code(), status.reason());
}

bool containsText(StringData text, const char* part) {
    return text.toString().find(part) != std::string::npos;
}

// The namespace at 4 bytes into the body, bounded by the message.
std::string requestNamespace(const Message& request) {
    const MsgData* header = request.header();
    const int bodyLength = header->dataLen();
    if (bodyLength <= 4)
        return std::string();
    const char* start = header->data() + 4;
    const void* zero = std::memchr(start, '\0', static_cast<std::size_t>(bodyLength - 4));
    if (!zero)
        return std::string();
    return std::string(start, static_cast<const char*>(zero));
}

void insertOneDocument(Client::Context& ctx, const std::string& ns, BSONObj& doc) {
    const std::size_t dot = ns.find('.');
    massert(16886, "nsToCollectionSubstring: no .", dot != std::string::npos);
    if (ns.compare(dot + 1, std::string::npos, "system.indexes") == 0) {
        const std::string target = doc.getField("ns").String();
        throwIfNotOK(userAllowedWriteNS(target));
        Collection* collection = ctx.db()->getOrCreateCollection(target);
        verify(collection);
        const bool interruptible = cc().curop() == nullptr || cc().curop()->parent() == nullptr;
        const Status status = collection->getIndexCatalog()->createIndex(doc, interruptible, false);
        if (status.code() == ErrorCode::IndexAlreadyExists)
            return;
        throwIfNotOK(status);
        logOp("i", ns.c_str(), doc);
        return;
    }
    StatusWith<BSONObj> fixed = fixDocumentForInsert(doc);
    throwIfNotOK(fixed.getStatus());
    if (!fixed.getValue().isEmpty())
        doc = fixed.getValue();
    Collection* collection = ctx.db()->getOrCreateCollection(ns);
    verify(collection);
    StatusWith<DiskLoc> loc = collection->insertDocument(doc, true);
    throwIfNotOK(loc.getStatus());
    logOp("i", ns.c_str(), doc);
}

void insertDocuments(Client::Context& ctx, bool keepGoing, const std::string& ns, std::vector<BSONObj>& docs,
                     CurOp& curop) {
    const long long count = static_cast<long long>(docs.size());
    for (long long i = 0; i < count; ++i) {
        try {
            insertOneDocument(ctx, ns, docs[static_cast<std::size_t>(i)]);
        } catch (const UserException&) {
            if (!keepGoing || i == count - 1) {
                globalOpCounters.gotInserts(i);
                throw;
            }
        }
    }
    globalOpCounters.gotInserts(count);
    curop.debug().ninserted = count;
}

}  // namespace

bool isMasterForNamespace(StringData ns) {
    const std::size_t dot = ns.find('.');
    const StringData db = dot == StringData::npos ? ns : ns.substr(0, dot);
    if (replicationObserver().isMasterForDatabase(db))
        return true;
    return ns.startsWith("local") && (ns.size() == 5 || ns[5] == '.');
}

std::string queryTextForLog(StringData ns, const BSONObj& query) {
    if (!query.isEmpty() && !validateBSON(query.bytes(), static_cast<std::uint64_t>(query.objsize())).isOK())
        return "query object is corrupt";
    if (containsText(ns, ".$cmd"))
        return kRedactedDocumentText.toString();
    return documentTextForNamespace(ns, query);
}

void replyWithDocument(int flags, Message& response, const BSONObj& doc) {
    verify(response.empty());
    BufBuilder b(512);
    b.grow(kReplyPrefixSize);
    b.appendBuf(doc.bytes(), static_cast<std::size_t>(doc.objsize()));
    response.setData(finishReply(b, flags, 0, 0, 1), true);
}

void replyWithDocument(int flags, Message& request, DbResponse& result, const BSONObj& doc) {
    auto reply = std::make_unique<Message>();
    replyWithDocument(flags, *reply, doc);
    result.response = std::move(reply);
    result.responseTo = request.header()->id();
}

bool handleQuery(Client& client, DbResponse& result, Message& request) {
    (void)client;
    const int responseTo = request.header()->id();
    QueryMessage q;
    auto reply = std::make_unique<Message>();
    CurOp& curop = *cc().curop();
    bool ok = true;
    ExceptionInfo failure;
    int failureFlags = ResultFlag_ErrSet;
    try {
        DbMessage d(request);
        q = QueryMessage(d);
        result.exhaustNS = runQueryMessage(request, q, curop, *reply);
        verify(!reply->empty());
    } catch (const AssertionException& e) {
        ok = false;
        failure = ExceptionInfo(e.what(), e.getCode());
        if (e.getCode() == 13388)
            failureFlags |= ResultFlag_ShardConfigStale;
    }
    if (!ok) {
        curop.debug().exceptionInfo = failure;
        std::string line = "assertion " + std::to_string(failure.code) + " " + failure.msg + " ns:" + q.ns +
                           " query:" + queryTextForLog(q.ns, q.query);
        if (q.ntoskip != 0 || q.ntoreturn != 0)
            line += " ntoskip:" + std::to_string(q.ntoskip) + " ntoreturn:" + std::to_string(q.ntoreturn);
        log() << line;
        BSONObjBuilder err;
        failure.append(err);
        reply = std::make_unique<Message>();
        replyWithDocument(failureFlags, *reply, err.obj());
    }
    curop.debug().responseLength = reply->header()->dataLen();
    result.response = std::move(reply);
    result.responseTo = responseTo;
    return ok;
}

bool handleGetMore(DbResponse& result, Message& request, CurOp& curop) {
    std::string ns;
    long long cursorId = 0;
    MsgData* frame = nullptr;
    bool exhaust = false;
    bool authorized = false;
    ExceptionInfo failure;
    bool ok = true;
    try {
        DbMessage d(request);
        ns = d.getns();
        const int ntoreturn = d.pullInt();
        cursorId = d.pullInt64();
        curop.debug().ntoreturn = ntoreturn;
        curop.debug().cursorid = cursorId;
        uassert(16258, "Invalid ns [" + ns + "]", NamespaceString(ns).isValidNamespace());
        for (int pass = 0; !frame; ++pass) {
            frame = runGetMore(ns.c_str(), ntoreturn, cursorId, curop, pass, exhaust, &authorized);
            if (!frame) {
                exhaust = false;
                massert(13073, "shutting down", !inShutdown());
                sleepmillis(2);
            }
        }
    } catch (const AssertionException& e) {
        if (authorized)
            CollectionCursorCache::eraseCursorGlobal(cursorId);
        failure = ExceptionInfo(e.what(), e.getCode());
        ok = false;
    }
    if (!ok) {
        BSONObjBuilder err;
        failure.append(err);
        curop.debug().exceptionInfo = failure;
        replyWithDocument(ResultFlag_ErrSet, request, result, err.obj());
        curop.debug().responseLength = result.response->header()->dataLen();
        curop.debug().nreturned = 1;
        return false;
    }
    auto reply = std::make_unique<Message>(frame, true);
    curop.debug().responseLength = reply->header()->dataLen();
    curop.debug().nreturned = QueryResult(reply->singleData()).nReturned();
    result.response = std::move(reply);
    result.responseTo = request.header()->id();
    if (exhaust) {
        curop.debug().exhaust = true;
        result.exhaustNS = ns;
    }
    return true;
}

void receivedKillCursors(Message& request) {
    const MsgData* header = request.header();
    const std::int64_t bodyLength = header->dataLen();
    uassert(18633, "not enough data in message", bodyLength >= 8);
    const char* body = header->data();
    const std::int64_t n = readLE32(body + 4);
    uassert(13659, "sent 0 cursors to kill", n != 0);
    massert(13658, "bad kill cursors size: " + std::to_string(bodyLength),
            static_cast<std::int64_t>(header->len()) == kKillCursorsFixedBytes + 8 * n);
    uassert(13004, "sent negative cursors to kill: " + std::to_string(n), n >= 1);
    if (n > 2000) {
        if (n < 30000)
            warning() << "receivedKillCursors, n=" << n;
        else
            error() << "receivedKillCursors, n=" << n;
        verify(n < 30000);
    }
    std::vector<CursorId> ids(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        ids[static_cast<std::size_t>(i)] = readLE64(body + 8 + 8 * i);
    const int found = CollectionCursorCache::eraseCursorGlobalIfAuthorized(static_cast<int>(n), ids.data());
    if (found != n)
        log() << "killcursors: found " << found << " of " << n;
    else
        LOG(1) << "killcursors: found " << found << " of " << n;
}

void handleInsert(Message& request, CurOp& curop) {
    DbMessage d(request);
    const std::string ns = d.getns();
    throwIfNotOK(userAllowedWriteNS(ns));
    std::vector<BSONObj> docs;
    do {
        docs.push_back(d.nextJsObj());
    } while (d.moreJSObjs());

    Lock::DBWrite lk(ns);
    uassert(10058, "not master", isMasterForNamespace(ns));
    Client::Context ctx(ns);
    if (docs.size() == 1) {
        insertOneDocument(ctx, ns, docs[0]);
        globalOpCounters.gotInsert();
        curop.debug().ninserted = 1;
        return;
    }
    insertDocuments(ctx, (d.reservedField() & 1) != 0, ns, docs, curop);
}

void handleUpdate(Message& request, CurOp& curop) {
    DbMessage d(request);
    const NamespaceString nsString(d.getns());
    throwIfNotOK(userAllowedWriteNS(nsString));
    const int flags = d.pullInt();
    const BSONObj query = d.nextJsObj();
    uassert(10304, "Client Error: Remaining data too small for BSON object", d.moreJSObjs());
    const BSONObj toupdate = d.nextJsObj();
    uassert(10055, "update object too large", toupdate.objsize() <= kMaxUpdateDocumentBytes);
    curop.debug().query = query;
    curop.debug().updateobj = toupdate;
    curop.setQuery(query);

    UpdateRequest updateRequest(nsString);
    updateRequest.query = query;
    updateRequest.updates = toupdate;
    updateRequest.upsert = (flags & 1) != 0;
    updateRequest.multi = (flags & 2) != 0;
    updateRequest.callLogOp = true;

    Lock::DBWrite lk(nsString.ns());
    uassert(17010, "not master", isMasterForNamespace(nsString.ns()));
    Client::Context ctx(nsString.ns().toString());
    const UpdateResult res = update(updateRequest, &curop.debug());
    lastError.getSafe()->recordUpdate(res.existing, res.numMatched, res.upserted);
}

void handleDelete(Message& request, CurOp& curop) {
    DbMessage d(request);
    const NamespaceString nsString(d.getns());
    throwIfNotOK(userAllowedWriteNS(nsString));
    const int flags = d.pullInt();
    const bool justOne = (flags & 1) != 0;
    const BSONObj pattern = d.nextJsObj();
    curop.debug().query = pattern;
    curop.setQuery(pattern);

    Lock::DBWrite lk(nsString.ns());
    uassert(10056, "not master", isMasterForNamespace(nsString.ns()));
    Client::Context ctx(nsString.ns().toString());
    const long long n = deleteObjects(nsString.ns(), pattern, justOne, true);
    lastError.getSafe()->recordDelete(n);
    curop.debug().ndeleted = n;
}

void processRequest(Message& request, DbResponse& result, const HostAndPort& remote) {
    massert(13273, "single data buffer expected", request.singleData() != nullptr);
    const int op = request.operation();
    const std::string ns = requestNamespace(request);
    Client* client = currentClient();
    verify(client);

    const bool isCommand = op == dbQuery && containsText(ns, ".$cmd");
    if (op == dbQuery && !isCommand)
        globalOpCounters.gotQuery();
    else if (op == dbUpdate)
        globalOpCounters.gotUpdate();
    else if (op == dbGetMore)
        globalOpCounters.gotGetMore();
    else if (op == dbDelete)
        globalOpCounters.gotDelete();

    std::unique_ptr<CurOp> nested;
    if (client->curop()->active())
        nested = std::make_unique<CurOp>(client, client->curop());
    else
        client->clearWrittenThisPass();
    CurOp& curop = *client->curop();
    curop.resetWithRemote(remote, op);
    OpDebug& debug = curop.debug();
    debug.op = op;

    long long threshold = kSlowOperationThresholdMs;
    bool shouldLog = logger::globalLogDomain()->shouldLog(LogstreamBuilder::severityCast(1));

    if (op == dbQuery) {
        handleQuery(*client, result, request);
    } else if (op == dbGetMore) {
        if (!handleGetMore(result, request, curop))
            shouldLog = true;
    } else if (op == dbMsg) {
        const char* text = request.header()->data();
        const int bodyLength = request.header()->dataLen();
        const void* zero = bodyLength > 0 ? std::memchr(text, '\0', static_cast<std::size_t>(bodyLength)) : nullptr;
        const std::string message = zero ? std::string(text, static_cast<const char*>(zero)) : std::string();
        if (message.size() > 400)
            log() << curTimeMillis64() % 10000 << " long msg received, len:" << message.size();
        const char* answer = message == "end" ? "dbMsg end no longer supported" : "i am fine - dbMsg deprecated";
        auto reply = std::make_unique<Message>();
        reply->setData(opReply, answer, std::strlen(answer) + 1);
        result.response = std::move(reply);
        result.responseTo = request.header()->id();
    } else {
        try {
            if (op == dbKillCursors) {
                curop.ensureStarted();
                threshold = 10;
                receivedKillCursors(request);
            } else if (!NamespaceString(ns).isValidNamespace()) {
                uassertFailed(16257, "Invalid ns [" + ns + "]");
            } else if (op == dbInsert) {
                handleInsert(request, curop);
            } else if (op == dbUpdate) {
                handleUpdate(request, curop);
            } else if (op == dbDelete) {
                handleDelete(request, curop);
            } else {
                log() << "    operation isn't supported: " << op;
                curop.done();
                shouldLog = true;
            }
        } catch (const UserException& e) {
            debug.exceptionInfo = ExceptionInfo(e.what(), e.getCode());
        } catch (const AssertionException& e) {
            debug.exceptionInfo = ExceptionInfo(e.what(), e.getCode());
            shouldLog = true;
        }
    }
    // The handlers' namespace texts end with the request; the report reads
    // this one.
    debug.ns = ns;

    curop.ensureStarted();
    curop.done();
    debug.executionTime = curop.totalTimeMillis();
    if (shouldLog || debug.executionTime > threshold)
        log() << debug.report(curop);
    debug.recordStats();
    debug.reset();
}

}  // namespace telvo
