#include "telvo/db/ops/instance.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/optime.h"
#include "telvo/bson/util/builder.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/db/catalog/introspect.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_name.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/document_insert.h"
#include "telvo/db/ops/insert.h"
#include "telvo/db/ops/operation_pseudo_commands.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/db/storage/diag_log.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(rsStopGetMore);

namespace {

constexpr int kMaxUpdateDocumentBytes = 16 * 1024 * 1024;
constexpr int kKillCursorsFixedBytes = 24;
// A tailable get-more that keeps finding no data answers after this long.
constexpr int kGetMoreAnswerAfterSeconds = 4;
// The longest wait of one oplog get-more pass for a new operation time.
constexpr unsigned kOplogWaitMillis = 1000;
// The longest pause of a tailable get-more that found no data before it
// looks again; an insert into a capped collection ends it at once (for an
// oplog's readers, while a writer waits for replication).
constexpr std::chrono::milliseconds kAwaitDataRetry{2};
// The flag bits of update and delete bodies that mark a write a router sends
// to every shard: such writes skip the shard-version interception.
constexpr int kUpdateBroadcast = 1 << 2;
constexpr int kRemoveBroadcast = 1 << 1;
constexpr int kCommandReplyInitialBytes = 512;
// Where a builder with a buffer of its own starts its document: after the
// count word of the shared buffer that obj() hands over.
constexpr int kOwnBufferDocumentOffset = 4;
// The receiving side's stale-configuration code. Like the sending side's, it
// leaves a command only inside a SendStaleConfigException.
constexpr int kRecvStaleConfigCode = 9996;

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
        throwIfNotOK(checkIndexNamespace(ns, doc));
        const std::string target = doc.getField("ns").String();
        throwIfNotOK(userAllowedWriteNS(target));
        Collection* collection = ctx.db()->getOrCreateCollection(target);
        verify(collection);
        const bool interruptible = cc().curop() == nullptr || cc().curop()->parent() == nullptr;
        throwIfNotOK(createIndexAndReport(collection, ns, doc, interruptible).getStatus());
        return;
    }
    StatusWith<BSONObj> fixed = fixDocumentForInsert(doc);
    throwIfNotOK(fixed.getStatus());
    if (!fixed.getValue().isEmpty())
        doc = fixed.getValue();
    Collection* collection = ctx.db()->getOrCreateCollection(ns);
    verify(collection);
    throwIfNotOK(insertDocumentAndReport(collection, ns, doc));
}

void insertDocuments(Client::Context& ctx, bool keepGoing, const std::string& ns, std::vector<BSONObj>& docs,
                     CurOp& curop) {
    const long long count = static_cast<long long>(docs.size());
    for (long long i = 0; i < count; ++i) {
        try {
            insertOneDocument(ctx, ns, docs[static_cast<std::size_t>(i)]);
            getDur().commitIfNeeded();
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

// The text of a failed canonicalization of an update's query; the query is
// shown as a log line of its namespace may show it.
std::string canonicalizeFailure(const NamespaceString& ns, const BSONObj& query, const Status& status) {
    return "could not canonicalize query " + documentTextForNamespace(ns.ns(), query) + causedBy(status.toString());
}

// The database part of ns: the text before its first '.', or all of it.
StringData databaseOf(StringData ns) {
    const std::size_t dot = ns.find('.');
    return dot == StringData::npos ? ns : ns.substr(0, dot);
}

// Whether sharding took over the request (a write: no result).
bool handledBySharding(Message& request, DbResponse* result) {
    return shardingFace().enabled() && shardingFace().handlePossibleShardedMessage(request, result);
}

// Reserves in frame the bytes that a builder on its own buffer keeps before
// its document; frame itself.
BufBuilder& withOwnBufferHead(BufBuilder& frame) {
    frame.grow(kOwnBufferDocumentOffset);
    return frame;
}

// A command request's reply while it is built: the frame, and the builder of
// the reply document the command fills, which writes into the frame so that
// a large reply is held once. The document starts where a builder on its own
// buffer would start it, so that the buffer's size limit stops the same
// append, and finishing it refuses the same documents, with the same errors;
// once finished it moves behind the frame's prefix (moveBehindPrefix).
struct CommandReply {
    CommandReply() : frame(kCommandReplyInitialBytes), document(withOwnBufferHead(frame)) {}
    BufBuilder frame;
    BSONObjBuilder document;
    // Set while the command path runs: an assertion that leaves it then has
    // escaped the command, and the command's reply answers it.
    bool running = false;
};

// Moves the finished document, at kOwnBufferDocumentOffset in frame, to right
// behind the frame's reply prefix, dropping whatever was written after it.
// The frame grows to the size that copying the document behind a bare prefix
// asks for, so a reply past the buffer's limit fails here as that copy would
// (13548).
void moveBehindPrefix(BufBuilder& frame, const BSONObj& document) {
    const int documentBytes = document.objsize();
    frame.setLength(kOwnBufferDocumentOffset + documentBytes);
    frame.grow(kReplyPrefixSize - kOwnBufferDocumentOffset);
    std::memmove(frame.buf() + kReplyPrefixSize, frame.buf() + kOwnBufferDocumentOffset,
                 static_cast<std::size_t>(documentBytes));
}

// Runs the command query q through the command path into reply; assertions
// leave for handleQuery.
void runCommandRequest(const QueryMessage& q, CurOp& curop, CommandReply& reply) {
    startQueryRequest(q, curop);
    uassert(16979,
            "bad numberToReturn (" + std::to_string(q.ntoreturn) + ") for $cmd type ns - can only be 1 or -1",
            q.ntoreturn == 1 || q.ntoreturn == -1);
    curop.markCommand();
    BSONObj request = q.query;
    reply.running = true;
    const bool ran = commandPath().runCommandQuery(q.ns.c_str(), request, reply.frame, reply.document, false,
                                                   q.queryOptions);
    if (ran)
        moveBehindPrefix(reply.frame, reply.document.done());
    reply.running = false;
    uassert(13530, "bad or malformed command request?", ran);
}

// The error reply of the assertion e that escaped the command: "ok" 0,
// "errmsg" and "code" after what the command had written.
void appendEscapedFailure(CommandReply& reply, const AssertionException& e, CurOp& curop) {
    invariant(e.getCode() != SendStaleConfigException::kCode && e.getCode() != kRecvStaleConfigCode);
    reply.document.append("ok", 0.0);
    reply.document.append("errmsg", e.what());
    reply.document.append("code", e.getCode());
    curop.debug().exceptionInfo = ExceptionInfo(e.what(), e.getCode());
    moveBehindPrefix(reply.frame, reply.document.done());
}

// The reply message of a command, whose document is in reply's frame. The
// debug record keeps the request as the command path left it there (its
// redacted form).
std::unique_ptr<Message> finishCommandReply(CommandReply& reply, CurOp& curop) {
    curop.debug().iscommand = true;
    curop.debug().responseLength = reply.frame.length();
    auto message = std::make_unique<Message>();
    message->setData(finishReply(reply.frame, ResultFlag_AwaitCapable, 0, 0, 1), true);
    return message;
}

}  // namespace

bool CommandPath::runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result,
                                  bool fromRepl, int queryOptions) {
    (void)fromRepl;
    (void)queryOptions;
    if (!NamespaceString(ns).isCommand())
        return false;
    const BSONElement first = request.firstElement();
    appendCommandNotFound(result, first.eoo() ? StringData() : first.fieldNameSlice(), request);
    finishCommandDocument(out, result);
    return true;
}

void finishCommandDocument(BufBuilder& out, BSONObjBuilder& result) {
    const BSONObj document = result.done();
    if (result.ownsBuffer())
        out.appendBuf(document.bytes(), static_cast<std::size_t>(document.objsize()));
}

CommandPath& commandPath() {
    return hookSlot<CommandPath>().get();
}

std::unique_ptr<CommandPath> setCommandPath(std::unique_ptr<CommandPath> path) {
    return hookSlot<CommandPath>().set(std::move(path));
}

void appendCommandNotFound(BSONObjBuilder& result, StringData name, const BSONObj& request) {
    result.append("ok", 0.0);
    result.append("errmsg", "no such cmd: " + name.toString());
    result.append("code", static_cast<int>(ErrorCode::CommandNotFound));
    result.append("bad cmd", request);
}

bool isConfigDatabase(const NamespaceString& ns) {
    return databaseOf(ns.ns()) == "config";
}

bool isMasterForNamespace(StringData ns) {
    const StringData db = databaseOf(ns);
    if (replicationFace().isMasterForDatabase(db))
        return true;
    return db == "local";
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
    CommandReply command;
    bool ok = true;
    ExceptionInfo failure;
    int failureFlags = ResultFlag_ErrSet;
    std::unique_ptr<SendStaleConfigException> stale;
    try {
        DbMessage d(request);
        q = QueryMessage(d);
        const NamespaceString nsString(q.ns);
        if (nsString.isCommand()) {
            // A command checks its own rights.
            runCommandRequest(q, curop, command);
            reply = finishCommandReply(command, curop);
        } else {
            throwIfNotOK(catalogAuthorization().checkAuthForQuery(nsString, q.query));
            result.exhaustNS = runQueryMessage(request, q, curop, *reply);
        }
        verify(!reply->empty());
    } catch (const SendStaleConfigException& e) {
        ok = false;
        stale = std::make_unique<SendStaleConfigException>(e);
        failure = ExceptionInfo(e.what(), e.getCode());
        failureFlags |= ResultFlag_ShardConfigStale;
    } catch (const AssertionException& e) {
        ok = false;
        failure = ExceptionInfo(e.what(), e.getCode());
        // The command's own reply answers an assertion that escaped the
        // command while its document is still open. A document already
        // finished (a reply past the size limit fails there), or one that
        // the failure's fields push past the limit, gets the error reply.
        if (command.running && !command.document.finished()) {
            try {
                appendEscapedFailure(command, e, curop);
                reply = finishCommandReply(command, curop);
                ok = true;
            } catch (const AssertionException& unfinished) {
                failure = ExceptionInfo(unfinished.what(), unfinished.getCode());
            }
        }
        if (!ok && failure.code == SendStaleConfigException::kCode)
            failureFlags |= ResultFlag_ShardConfigStale;
    }
    if (!ok) {
        curop.debug().exceptionInfo = failure;
        // The line quotes no document of a credential namespace; the reply
        // keeps the whole text.
        std::string line = "assertion " + std::to_string(failure.code) + " " +
                           errorTextForNamespace(q.ns, failure.msg) + " ns:" + q.ns +
                           " query:" + queryTextForLog(q.ns, q.query);
        if (q.ntoskip != 0 || q.ntoreturn != 0)
            line += " ntoskip:" + std::to_string(q.ntoskip) + " ntoreturn:" + std::to_string(q.ntoreturn);
        log() << line;
        BSONObjBuilder errBuilder;
        failure.append(errBuilder);
        if (stale) {
            errBuilder.append("ns", stale->getns());
            stale->getVersionReceived().appendTo(errBuilder, "vReceived");
            stale->getVersionWanted().appendTo(errBuilder, "vWanted");
        }
        const BSONObj err = errBuilder.obj();
        if (stale)
            log() << "stale version detected during query over " << q.ns << " : " << err.toString();
        reply = std::make_unique<Message>();
        replyWithDocument(failureFlags, *reply, err);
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
        const NamespaceString nsString(ns);
        const bool oplog = nsString.ns().startsWith("local.oplog.");
        OpTime lastSeen;
        std::unique_ptr<Timer> waiting;
        for (int pass = 0; !frame; ++pass) {
            uassert(16258, "Invalid ns [" + ns + "]", nsString.isValidNamespace());
            throwIfNotOK(catalogAuthorization().checkAuthForGetMore(nsString, cursorId));
            if (oplog) {
                while (rsStopGetMore.shouldFail())
                    sleepmillis(0);
                if (pass == 0) {
                    const mutex::Guard lk(OpTime::generatorMutex());
                    lastSeen = OpTime::lastIssued(lk);
                } else {
                    lastSeen.waitForChange(kOplogWaitMillis);
                }
            }
            // Read before the look, so that an insert the look misses still
            // ends the pause below.
            const ChangeNotifier::Version insertsSeen = cappedInsertNotifier().version();
            frame = runGetMore(ns.c_str(), ntoreturn, cursorId, curop, pass, exhaust, &authorized);
            if (!frame) {
                exhaust = false;
                massert(13073, "shutting down", !inShutdown());
                if (!waiting)
                    waiting = std::make_unique<Timer>();
                else if (waiting->seconds() >= kGetMoreAnswerAfterSeconds)
                    pass = 10000;
                if (oplog)
                    replicationFace().awaitOplogData(cappedInsertNotifier(), insertsSeen, kAwaitDataRetry);
                else
                    cappedInsertNotifier().waitForChange(insertsSeen, kAwaitDataRetry);
                curop.setExpectedLatencyMs(1100 + waiting->millis());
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
    curop.debug().ns = ns;
    throwIfNotOK(userAllowedWriteNS(ns));
    const NamespaceString nsString(ns);
    std::vector<BSONObj> docs;
    do {
        docs.push_back(d.nextJsObj());
        throwIfNotOK(catalogAuthorization().checkAuthForInsert(nsString, docs.back()));
    } while (d.moreJSObjs());

    PageFaultRetryableSection section;
    while (true) {
        try {
            Lock::DBWrite lk(ns);
            uassert(10058, "not master", isMasterForNamespace(ns));
            if (handledBySharding(request, nullptr))
                return;
            Client::Context ctx(ns);
            if (docs.size() == 1) {
                insertOneDocument(ctx, ns, docs[0]);
                globalOpCounters.gotInsert();
                curop.debug().ninserted = 1;
                return;
            }
            insertDocuments(ctx, (d.reservedField() & InsertOption_ContinueOnError) != 0, ns, docs, curop);
            return;
        } catch (PageFaultException& e) {
            e.touch();
        }
    }
}

void handleUpdate(Message& request, CurOp& curop) {
    DbMessage d(request);
    const NamespaceString nsString(d.getns());
    throwIfNotOK(userAllowedWriteNS(nsString));
    curop.debug().ns = nsString.ns();
    const int bodyLength = request.header()->dataLen();
    const int flags = d.pullInt();
    const BSONObj query = d.nextJsObj();
    verify(d.moreJSObjs());
    verify(query.objsize() < bodyLength);
    const BSONObj toupdate = d.nextJsObj();
    uassert(10055, "update object too large", toupdate.objsize() <= kMaxUpdateDocumentBytes);
    verify(toupdate.objsize() < bodyLength);
    verify(query.objsize() + toupdate.objsize() < bodyLength);
    const bool upsert = (flags & UpdateOption_Upsert) != 0;
    const bool multi = (flags & UpdateOption_Multi) != 0;
    const bool broadcast = (flags & kUpdateBroadcast) != 0;

    throwIfNotOK(catalogAuthorization().checkAuthForUpdate(nsString, query, toupdate, upsert, multi));

    curop.debug().query = query;
    curop.debug().updateobj = toupdate;
    curop.setQuery(nsString.ns(), query);

    UpdateDriver::Options options;
    options.multi = multi;
    options.upsert = upsert;
    options.logOp = true;
    options.modOptions.fromReplication = false;
    options.modOptions.enforceOkForStorage = !isConfigDatabase(nsString);
    UpdateDriver driver(options);
    const Status parsed = driver.parse(toupdate);
    // The reason quotes the update's values; for a credential namespace
    // neither the assertion's log line nor the operation's report may.
    uassert(17009, errorTextForNamespace(nsString.ns(), parsed.reason()), parsed.isOK());

    // A query that needs the collection is canonicalized again inside the
    // database context.
    const bool simpleIdQuery = CanonicalQuery::isSimpleIdQuery(query);
    std::unique_ptr<CanonicalQuery> canonicalQuery;
    if (!simpleIdQuery) {
        const Status status = CanonicalQuery::canonicalize(nsString.ns().toString(), query, &canonicalQuery);
        if (status.code() == ErrorCode::NoClientContext)
            canonicalQuery.reset();
        else
            uassert(17349, canonicalizeFailure(nsString, query, status), status.isOK());
    }

    Lock::DBWrite lk(nsString.ns());
    uassert(17010, "not master", isMasterForNamespace(nsString.ns()));
    if (!broadcast && handledBySharding(request, nullptr))
        return;
    Client::Context ctx(nsString.ns().toString());
    if (!simpleIdQuery && !canonicalQuery) {
        const Status status = CanonicalQuery::canonicalize(nsString.ns().toString(), query, &canonicalQuery);
        uassert(17350, canonicalizeFailure(nsString, query, status), status.isOK());
    }

    UpdateLifecycleImpl lifecycle(broadcast, nsString);
    UpdateRequest updateRequest(nsString);
    updateRequest.query = query;
    updateRequest.updates = toupdate;
    updateRequest.upsert = upsert;
    updateRequest.multi = multi;
    updateRequest.callLogOp = true;
    updateRequest.lifecycle = &lifecycle;
    const UpdateResult res = update(updateRequest, &curop.debug(), &driver, canonicalQuery.release());
    lastError.getSafe()->recordUpdate(res.existing, res.numMatched, res.upserted);
}

void handleDelete(Message& request, CurOp& curop) {
    DbMessage d(request);
    const NamespaceString nsString(d.getns());
    throwIfNotOK(userAllowedWriteNS(nsString));
    curop.debug().ns = nsString.ns();
    const int flags = d.pullInt();
    const bool justOne = (flags & RemoveOption_JustOne) != 0;
    const bool broadcast = (flags & kRemoveBroadcast) != 0;
    verify(d.moreJSObjs());
    const BSONObj pattern = d.nextJsObj();

    throwIfNotOK(catalogAuthorization().checkAuthForDelete(nsString, pattern));

    curop.debug().query = pattern;
    curop.setQuery(nsString.ns(), pattern);

    PageFaultRetryableSection section;
    while (true) {
        try {
            Lock::DBWrite lk(nsString.ns());
            uassert(10056, "not master", isMasterForNamespace(nsString.ns()));
            if (!broadcast && handledBySharding(request, nullptr))
                return;
            Client::Context ctx(nsString.ns().toString());
            const long long n = deleteObjects(nsString.ns(), pattern, justOne, true);
            lastError.getSafe()->recordDelete(n);
            curop.debug().ndeleted = n;
            return;
        } catch (PageFaultException& e) {
            LOG(2) << "recordDelete got a PageFaultException";
            e.touch();
        }
    }
}

void processRequest(Message& request, DbResponse& result, const HostAndPort& remote) {
    massert(13273, "single data buffer expected", request.singleData() != nullptr);
    const int op = request.operation();
    const std::string ns = requestNamespace(request);
    Client* const c = currentClient();
    verify(c);
    catalogAuthorization().startRequest();

    const char* raw = request.singleData();
    const int rawLength = request.header()->len();
    const bool isCommand = op == dbQuery && containsText(ns, ".$cmd");
    if (isCommand) {
        processDiagLog.writeop(raw, rawLength);
        if (containsText(ns, ".$cmd.sys.")) {
            if (containsText(ns, "$cmd.sys.inprog")) {
                inProgCommand(request, result);
                return;
            }
            if (containsText(ns, "$cmd.sys.killop")) {
                killOpCommand(request, result);
                return;
            }
            if (containsText(ns, "$cmd.sys.unlock")) {
                unlockFsyncCommand(ns, request, result);
                return;
            }
        }
    } else if (op == dbQuery || op == dbGetMore) {
        processDiagLog.readop(raw, rawLength);
    } else {
        processDiagLog.writeop(raw, rawLength);
    }

    if (op == dbQuery && !isCommand)
        globalOpCounters.gotQuery();
    else if (op == dbUpdate)
        globalOpCounters.gotUpdate();
    else if (op == dbGetMore)
        globalOpCounters.gotGetMore();
    else if (op == dbDelete)
        globalOpCounters.gotDelete();

    std::unique_ptr<CurOp> nested;
    if (c->curop()->active())
        nested = std::make_unique<CurOp>(c, c->curop());
    else
        c->clearWrittenThisPass();
    CurOp& curop = *c->curop();
    curop.resetWithRemote(remote, op);
    OpDebug& debug = curop.debug();
    debug.op = op;

    long long threshold = serverGlobalParams.slowOpThresholdMs;
    bool shouldLog = logger::globalLogDomain()->shouldLog(LogstreamBuilder::severityCast(1));

    if (op == dbQuery) {
        if (handledBySharding(request, &result))
            return;
        handleQuery(*c, result, request);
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
    // The report names the request's namespace, whatever its handler
    // recorded; a namespace too long for the record has been refused by its
    // handler and is left out.
    if (ns.size() < static_cast<std::size_t>(NamespaceName::MaxNsLen))
        debug.ns = ns;

    curop.ensureStarted();
    curop.done();
    massert(12601, "CurOp not marked done yet", !curop.active());
    debug.executionTime = curop.totalTimeMillis();
    threshold += curop.getExpectedLatencyMs();
    if (shouldLog || debug.executionTime > threshold)
        log() << debug.report(curop);

    const int level = curop.getProfileLevel();
    if (level > 0 && (level >= 2 || debug.executionTime >= serverGlobalParams.slowOpThresholdMs)) {
        if (Lock::isReadLocked())
            LOG(1) << "note: not profiling because recursive read lock";
        else if (fsyncLockObserver().lockedForWriting())
            LOG(1) << "note: not profiling because doing fsync+lock";
        else
            profile(*c, op, curop);
    }
    debug.recordStats();
    curop.resetDebug();
}

}  // namespace telvo
