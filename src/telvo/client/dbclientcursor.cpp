/*
 * Runs a query through a client connection and hands out its documents one by one, fetching
 * further batches as they are used up. A cursor starts with init, with initLazy followed by
 * finishLazyInit, or with initViaCommand, and a reply received on one of these paths goes through
 * readReply, which checks it before _batch exposes its documents. Callers then alternate more(),
 * which may go to the server, and next(), which doesn't. _cursorId is nonzero while the server
 * holds a cursor to continue or kill. After attach the cursor keeps a host name instead of a
 * client and borrows a pooled connection for each further request.
 */
#include "telvo/client/dbclientcursor.h"

#include <cstdint>
#include <cstring>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log.h"

namespace telvo {

// Process-wide and on by default; atomic because cursors may be destroyed on several threads while
// it is changed.
std::atomic<bool> killCursorsPiggyBack{true};  // NOLINT

namespace {

// Looks at the first field alone: {$err: 'x', code: 1} is an error document, {code: 1, $err: 'x'}
// is not.
bool isErrorDocument(const BSONObj& o) {
    return std::strcmp(o.firstElement().fieldName(), "$err") == 0;
}

bool isCommandNamespace(const std::string& ns) {
    return nsCollectionPart(ns) == "$cmd";
}

}  // namespace

// fieldsToReturn is kept as a pointer, so it has to stay valid until the first request has been
// built. A tailable cursor has no limit even if nToReturn is positive. A batch size of 1 is raised
// to 2.
DBClientCursor::DBClientCursor(DBClientBase* client, const std::string& ns, const BSONObj& query,
                               int nToReturn, int nToSkip, const BSONObj* fieldsToReturn, int queryOptions,
                               int batchSize)
    : _client(client),
      _originalHost(client ? client->getServerAddress() : std::string()),
      _ns(ns),
      _query(query),
      _nToReturn(nToReturn),
      _haveLimit(nToReturn > 0 && !(queryOptions & QueryOption_CursorTailable)),
      _nToSkip(nToSkip),
      _fieldsToReturn(fieldsToReturn),
      _opts(queryOptions),
      _batchSize(batchSize == 1 ? 2 : batchSize),
      _cursorId(0) {}

// Takes up a cursor that already exists on the server. The nonzero cursorId makes
// buildFirstRequest assemble a get-more, so no query is needed.
DBClientCursor::DBClientCursor(DBClientBase* client, const std::string& ns, long long cursorId, int nToReturn,
                               int options)
    : _client(client),
      _originalHost(client ? client->getServerAddress() : std::string()),
      _ns(ns),
      _nToReturn(nToReturn),
      _haveLimit(nToReturn > 0 && !(options & QueryOption_CursorTailable)),
      _nToSkip(0),
      _fieldsToReturn(nullptr),
      _opts(options),
      _batchSize(0),
      _cursorId(cursorId) {}

// Kills the server's cursor if one is still open and this object owns it. Nothing may be thrown
// out of a destructor, so failures are logged and dropped.
DBClientCursor::~DBClientCursor() {
    if (_cursorId == 0 || !_ownCursor || inShutdown())
        return;
    try {
        // The client builds the kill-cursors request and piggy-backs it
        // while killCursorsPiggyBack is on.
        if (_client) {
            _client->killCursor(_cursorId);
        } else {
            // After attach there is no client, so the kill goes over a pooled connection to the
            // host that holds the cursor.
            verify(_scopedHost.size());
            ScopedDbConnection conn(_scopedHost);
            conn->killCursor(_cursorId);
            conn.done();
        }
    } catch (const std::exception& e) {
        log() << "caught exception (" << e.what() << ") in destructor ("
              << "telvo::DBClientCursor::~DBClientCursor"
              << ")";
    } catch (...) {
        log() << "caught unknown exception in destructor ("
              << "telvo::DBClientCursor::~DBClientCursor"
              << ")";
    }
}

// The smaller of what is left of the limit and the batch size, where 0 means not set. With 10 left
// and a batch size of 4 it gives 4; with 2 left it gives 2; with no batch size it gives all that
// is left. A negative _nToReturn passes through unchanged.
int DBClientCursor::nextBatchSize() const {
    if (_nToReturn == 0)
        return _batchSize;
    if (_batchSize == 0)
        return _nToReturn;
    return _batchSize < _nToReturn ? _batchSize : _nToReturn;
}

void DBClientCursor::buildFirstRequest(Message& toSend) const {
    if (_cursorId == 0)
        assembleQueryRequest(_ns, _query, nextBatchSize(), _nToSkip, _fieldsToReturn, _opts, toSend);
    else
        assembleGetMoreRequest(_ns, _opts, _nToReturn, _cursorId, toSend);
}

// Sends the first request and waits for its reply. A failed call or an empty reply gives false,
// whereas a malformed reply makes readReply throw.
bool DBClientCursor::init() {
    Message toSend;
    buildFirstRequest(toSend);
    verify(_client);
    Message reply;
    // The false stands for assertOk, leaving the failure to the return value. The call also
    // records in _originalHost which server was used.
    if (!_client->call(toSend, reply, false, &_originalHost)) {
        log() << "DBClientCursor::init call() failed";
        return false;
    }
    if (reply.empty()) {
        log() << "DBClientCursor::init message from call() was empty";
        return false;
    }
    // The message moves into _batch first, because the document pointers that readReply sets point
    // into its buffer.
    _batch.m = std::move(reply);
    readReply();
    return true;
}

// Sends the first request without waiting; finishLazyInit has to follow to collect the reply. On a
// connection to several hosts, _originalHost then names the one that got the request.
void DBClientCursor::initLazy(bool isRetry) {
    massert(15875, "DBClientCursor::initLazy called on a client that doesn't support lazy",
            _client->lazySupported());
    // The hook may add fields to a command. It works on a rebuilt copy, which becomes _query
    // before the request is assembled.
    if (_client->getRunCommandHook() && isCommandNamespace(_ns)) {
        BSONObjBuilder b;
        b.appendElements(_query);
        _client->getRunCommandHook()(&b);
        _query = b.obj();
    }
    Message toSend;
    buildFirstRequest(toSend);
    _client->say(toSend, isRetry, &_originalHost);
}

// True means that a reply is in place and can be read. False with retry set asks the caller to
// call initLazy(true) and come back here; false without it means giving up.
bool DBClientCursor::finishLazyInit(bool& retry) {
    Message reply;
    const bool received = _client->recv(reply);
    if (received && !reply.empty()) {
        _batch.m = std::move(reply);
        readReply(retry, _lazyHost);
        // Checked before the hook runs, so the hook doesn't see a reply that ends in this
        // exception.
        if (_resultFlags & ResultFlag_ShardConfigStale) {
            BSONObj error;
            // The flag comes from the server: without the error document it
            // is still a stale configuration, and says who sent it.
            if (!peekError(&error))
                throw RecvStaleConfigException("stale config on lazy receive :: caused by :: the reply of " +
                                                   (_lazyHost.empty() ? _originalHost : _lazyHost) +
                                                   " carries no error document",
                                               BSONObj());
            throw RecvStaleConfigException(
                "stale config on lazy receive :: caused by :: " + error.getField("$err").toString(), error);
        }
        // peekOne leaves the batch position alone, so the caller still gets the command's reply
        // from next().
        if (_client->getPostRunCommandHook() && isCommandNamespace(_ns))
            _client->getPostRunCommandHook()(peekOne(), _lazyHost);
        return !retry;
    }
    if (!received)
        log() << "DBClientCursor::init lazy say() failed";
    if (reply.empty())
        log() << "DBClientCursor::init message from say() was empty";
    // A count of -1 with no data tells the client that no reply came. It decides whether a re-send
    // makes sense and may name the host.
    _client->checkResponse(nullptr, -1, &retry, &_lazyHost);
    return false;
}

// Runs _query as a command on the namespace's database and wraps the result as a query reply of
// one document, so more() and next() work as usual. The reply is loaded even if the command
// failed, so the caller can read the error from it.
bool DBClientCursor::initViaCommand() {
    BSONObj reply;
    const bool ok = _client->runCommand(nsDatabasePart(_ns), _query, reply, _opts);
    Message m;
    makeQueryReply(0, m, reply);
    _batch.m = std::move(m);
    readReply();
    return ok;
}

// Hands the connection back to its pool and keeps just the host name. Can be done once per cursor,
// as _scopedHost must still be empty.
void DBClientCursor::attach(AScopedConnection* conn) {
    verify(_scopedHost.size() == 0);
    verify(conn);
    verify(conn->get());
    const ConnectionString::ConnectionType type = conn->get()->type();
    // These types stand for several servers, but the cursor lives on one of them, so the name of
    // that server is stored and not that of the group. The host of a lazy reply takes precedence.
    if (type == ConnectionString::SET || type == ConnectionString::SYNC) {
        if (!_lazyHost.empty()) {
            _scopedHost = _lazyHost;
        } else {
            massert(14821, "No client or lazy client specified, cannot store multi-host connection.",
                    _client != nullptr);
            _scopedHost = _client->getServerAddress();
        }
    } else {
        _scopedHost = conn->getHost();
    }
    conn->done();
    // The connection may now serve someone else, so later requests must go through _scopedHost.
    _client = nullptr;
    _lazyHost.clear();
}

// Fetches the next batch. The current one must be used up, because its buffer is replaced.
void DBClientCursor::requestMore() {
    verify(_cursorId != 0 && _batch.pos == _batch.nReturned);
    // _nToReturn counts what is left including the current batch. With a limit of 10 and batches
    // of 4 it goes 10, 6, 2, and the last request asks for 2. It stays above 0 because more()
    // stops first once the limit is reached.
    if (_haveLimit) {
        _nToReturn -= _batch.nReturned;
        verify(_nToReturn > 0);
    }
    Message toSend;
    assembleGetMoreRequest(_ns, _opts, nextBatchSize(), _cursorId, toSend);
    Message reply;
    if (_client) {
        if (!_client->call(toSend, reply) || reply.empty()) {
            // With the id cleared, the destructor sends no kill for this cursor, and a later
            // more() returns false instead of asking again.
            _cursorId = 0;
            uassertFailed(13348, "connection died");
        }
        _batch.m = std::move(reply);
        readReply();
        return;
    }
    verify(_scopedHost.size());
    ScopedDbConnection conn(_scopedHost);
    if (!conn->call(toSend, reply) || reply.empty()) {
        _cursorId = 0;
        uassertFailed(13348, "connection died");
    }
    _batch.m = std::move(reply);
    // readReply hands the documents to the pooled connection's checkResponse.
    _client = conn.get();
    try {
        readReply();
    } catch (...) {
        // conn is destroyed as the exception leaves, so _client must not go on pointing at its
        // connection.
        _client = nullptr;
        throw;
    }
    _client = nullptr;
    conn.done();
}

// In exhaust mode the server sends batch after batch unasked, so this receives without sending a
// get-more. A limit isn't possible here, since nothing would tell the server to stop.
void DBClientCursor::receiveExhaustBatch() {
    verify(_cursorId && _batch.pos == _batch.nReturned);
    verify(!_haveLimit);
    verify(_client);
    Message reply;
    uassert(16465, "recv failed while exhausting cursor", _client->recv(reply));
    _batch.m = std::move(reply);
    readReply();
}

// For callers that can't re-send: the retry wish and the host are dropped.
void DBClientCursor::readReply() {
    bool retry = false;
    std::string host;
    readReply(retry, host);
}

void DBClientCursor::readReply(bool& retry, std::string& host) {
    // The batch is emptied first and filled in at the very end. If a check below throws, no
    // pointer into an unchecked message is left for next() or peek().
    _batch.nReturned = 0;
    _batch.pos = 0;
    _batch.data = _batch.end = nullptr;
    char* frame = _batch.m.singleData();
    uassert(ErrorCode::ProtocolError, "reply shorter than its header",
            frame && _batch.m.size() >= kReplyPrefixSize);
    QueryResult qr(frame);
    _resultFlags = qr.resultFlags();
    if (_resultFlags & ResultFlag_ErrSet)
        _wasError = true;
    // A tailable cursor takes this as its end: the id becomes 0 and more() returns false once the
    // batch is empty. For other cursors it is error 13127.
    if (_resultFlags & ResultFlag_CursorNotFound) {
        verify(qr.cursorId() == 0);
        _cursorId = 0;
        uassert(13127, "getMore: cursor didn't exist on server, possible restart or timeout?", tailable());
    } else if (_cursorId == 0 || !tailable()) {
        // A tailable cursor outlives a reply that ends its batch.
        _cursorId = qr.cursorId();
    }
    const int nReturned = qr.nReturned();
    const char* pos = qr.data();
    const char* const end = frame + _batch.m.size();
    uassert(ErrorCode::ProtocolError, "reply with a negative document count", nReturned >= 0);
    for (int i = 0; i < nReturned; ++i) {
        const std::ptrdiff_t remaining = end - pos;
        // The smallest BSON document has 5 bytes, a 4-byte length and a closing zero. Testing
        // remaining first keeps the length read inside the message. With 20 bytes remaining, a
        // stated length of 24 is refused. A document can start at any offset, hence loadUnaligned.
        uassert(ErrorCode::ProtocolError, "reply document runs past the end of the message",
                remaining >= 5 && loadUnaligned<std::int32_t>(pos) >= 5 &&
                    loadUnaligned<std::int32_t>(pos) <= remaining);
        const int size = loadUnaligned<std::int32_t>(pos);
        const Status valid = validateBSON(pos, static_cast<std::uint64_t>(size));
        uassert(ErrorCode::ProtocolError, "bad document in reply: " + valid.reason(), valid.isOK());
        pos += size;
    }
    _batch.nReturned = nReturned;
    _batch.data = qr.data();
    _batch.end = end;
    // Comes last, so the client sees checked documents. It needs a client, which is why
    // requestMore sets _client for the pooled case.
    _client->checkResponse(_batch.data, nReturned, &retry, &host);
}

// May block on a request to the server. Documents put back come first, even if the limit is used
// up.
bool DBClientCursor::more() {
    uassert(13348, "connection died", _client != nullptr || !_scopedHost.empty());
    if (!_putBack.empty())
        return true;
    // Stops inside a batch too: with a limit of 3 and a batch of 5, the last two documents aren't
    // handed out.
    if (_haveLimit && _batch.pos >= _nToReturn)
        return false;
    if (_batch.pos < _batch.nReturned)
        return true;
    if (_cursorId == 0)
        return false;
    requestMore();
    // A tailable cursor can get an empty batch and still be open; more() then returns false, and a
    // later call asks the server again.
    return _batch.pos < _batch.nReturned;
}

// Documents put back come out in reverse order, the last one first.
BSONObj DBClientCursor::next() {
    if (!_putBack.empty()) {
        BSONObj ret = _putBack.top();
        _putBack.pop();
        return ret;
    }
    uassert(13422, "DBClientCursor next() called but more() is false", _batch.pos < _batch.nReturned);
    _batch.pos++;
    // The object is built on a pointer into the batch's buffer, so a caller that wants to keep it
    // beyond the next batch should take getOwned().
    BSONObj o(_batch.data);
    _batch.data += o.objsize();
    return o;
}

// Like next(), but an error document becomes exception 13106. The document counts as read by then.
BSONObj DBClientCursor::nextSafe() {
    BSONObj o = next();
    if (isErrorDocument(o)) {
        const std::string text = "nextSafe(): " + o.toString();
        LOG(5) << text;
        uassertFailed(13106, text);
    }
    return o;
}

int DBClientCursor::objsLeftInBatch() const {
    return _batch.nReturned - _batch.pos + static_cast<int>(_putBack.size());
}

bool DBClientCursor::hasResultFlag(int flag) const {
    return (_resultFlags & flag) != 0;
}

// Looks ahead without moving the position and without asking the server, so it may give fewer than
// atMost documents. Documents put back are left out.
void DBClientCursor::peek(std::vector<BSONObj>& out, int atMost) {
    const char* data = _batch.data;
    for (int i = _batch.pos; i < _batch.nReturned && atMost > 0; ++i, --atMost) {
        BSONObj o(data);
        out.push_back(o);
        data += o.objsize();
    }
}

BSONObj DBClientCursor::peekOne() {
    std::vector<BSONObj> one;
    peek(one, 1);
    return one.empty() ? BSONObj() : one[0];
}

// An error reply holds a single document, so this is true only while exactly one is left unread
// and its first field is $err. On false, *error stays as it was.
bool DBClientCursor::peekError(BSONObj* error) {
    if (_batch.nReturned - _batch.pos != 1)
        return false;
    BSONObj o(_batch.data);
    if (!isErrorDocument(o))
        return false;
    // A copy, so the error can outlive the batch, as it does inside the exception that
    // finishLazyInit throws.
    if (error)
        *error = o.getOwned();
    return true;
}

}  // namespace telvo
