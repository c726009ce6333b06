/*
 * Turns the data operations into wire traffic: reads create a cursor that sends its request
 * through this same client, and writes assemble one message and send it without waiting. findOne
 * rests on findN, and findN and the callback queries rest on the virtual query, whose null result
 * they turn into an exception. The callback queries drain the cursor one batch at a time through
 * the batch iterator.
 */
#include "telvo/client/dbclientinterface.h"

#include <atomic>
#include <limits>

#include "telvo/client/dbclientcursor.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Atomic because clients may be constructed on several threads; fetch_add gives each its own
// number, beginning with 0.
std::atomic<long long> connectionIdSequence{0};  // NOLINT

}  // namespace

// ---- DBConnector

bool DBConnector::recv(Message& m) {
    (void)m;
    verify(false);
    return false;
}

// The default accepts each reply without looking at it: no retry and no host to name. Either
// pointer may be null.
void DBConnector::checkResponse(const char* data, int nReturned, bool* retry, std::string* targetHost) {
    (void)data;
    (void)nReturned;
    if (retry)
        *retry = false;
    if (targetHost)
        *targetHost = "";
}

// ---- DBClientInterface

BSONObj DBClientInterface::findOne(const std::string& ns, const Query& query, const BSONObj* fieldsToReturn,
                                   int queryOptions) {
    std::vector<BSONObj> found;
    findN(found, ns, query, 1, 0, fieldsToReturn, queryOptions);
    // The document stays valid after findN has destroyed its cursor, because findN stores owned
    // copies.
    return found.empty() ? BSONObj() : found[0];
}

void DBClientInterface::findN(std::vector<BSONObj>& out, const std::string& ns, Query query, int nToReturn,
                              int nToSkip, const BSONObj* fieldsToReturn, int queryOptions) {
    // The test for a positive count keeps a negative one from becoming a huge size. With zero or
    // less the query is still sent, but the loop below appends nothing.
    out.reserve(nToReturn > 0 ? static_cast<std::size_t>(nToReturn) : 0);
    // The parameter named query hides the method, hence this->.
    std::unique_ptr<DBClientCursor> c =
        this->query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, 0);
    uassert(10276,
            "DBClientBase::findN: transport error: " + getServerAddress() + " ns: " + ns +
                " query: " + query.obj.toString(),
            c.get() != nullptr);
    // Has to come before the loop: there nextSafe would report the stale reply's error document as
    // a plain 13106, and callers could not tell that their configuration is stale.
    if (c->hasResultFlag(ResultFlag_ShardConfigStale)) {
        BSONObj error;
        c->peekError(&error);
        throw RecvStaleConfigException("findN stale config", error);
    }
    for (int i = 0; i < nToReturn; i++) {
        if (!c->more())
            break;
        // Documents are views into the current batch, which the next more() may replace, so each
        // is copied out before the loop goes on.
        out.push_back(c->nextSafe().getOwned());
    }
}

// ---- DBClientBase

DBClientBase::DBClientBase() : _connectionId(connectionIdSequence.fetch_add(1)) {}

std::unique_ptr<DBClientCursor> DBClientBase::query(const std::string& ns, Query query, int nToReturn,
                                                    int nToSkip, const BSONObj* fieldsToReturn,
                                                    int queryOptions, int batchSize) {
    // The cursor keeps this client as its way to the server, so the client must outlive the cursor
    // handed out.
    auto c = std::make_unique<DBClientCursor>(this, ns, query.obj, nToReturn, nToSkip, fieldsToReturn,
                                              queryOptions, batchSize);
    if (c->init())
        return c;
    return nullptr;
}

std::unique_ptr<DBClientCursor> DBClientBase::getMore(const std::string& ns, long long cursorId,
                                                      int nToReturn, int options) {
    auto c = std::make_unique<DBClientCursor>(this, ns, cursorId, nToReturn, options);
    if (c->init())
        return c;
    return nullptr;
}

void DBClientBase::insert(const std::string& ns, const std::vector<BSONObj>& v, int flags) {
    Message toSend;
    assembleInsertRequest(ns, v, flags, toSend);
    say(toSend);
}

void DBClientBase::insert(const std::string& ns, BSONObj obj, int flags) {
    insert(ns, std::vector<BSONObj>{obj}, flags);
}

void DBClientBase::remove(const std::string& ns, Query query, int flags) {
    Message toSend;
    assembleDeleteRequest(ns, query.obj, flags, toSend);
    say(toSend);
}

void DBClientBase::remove(const std::string& ns, Query query, bool justOne) {
    // The conditional yields an int and so picks the flags overload; passing the bool on would
    // call this method again.
    remove(ns, query, justOne ? RemoveOption_JustOne : 0);
}

void DBClientBase::update(const std::string& ns, Query query, BSONObj obj, int flags) {
    Message toSend;
    assembleUpdateRequest(ns, query.obj, obj, flags, toSend);
    say(toSend);
}

void DBClientBase::update(const std::string& ns, Query query, BSONObj obj, bool upsert, bool multi) {
    update(ns, query, obj, (upsert ? UpdateOption_Upsert : 0) | (multi ? UpdateOption_Multi : 0));
}

unsigned long long DBClientBase::query(std::function<void(DBClientCursorBatchIterator&)> f,
                                       const std::string& ns, Query query, const BSONObj* fieldsToReturn,
                                       int queryOptions) {
    // Drops all other options, so a caller's tailable or exhaust bit never reaches the cursor and
    // the loop below can count on an end of data.
    queryOptions &= QueryOption_SlaveOk | QueryOption_NoCursorTimeout;
    std::unique_ptr<DBClientCursor> c = this->query(ns, query, 0, 0, fieldsToReturn, queryOptions, 0);
    uassert(16090, "socket error for mapping query", c.get() != nullptr);
    unsigned long long n = 0;
    // Only this more() fetches a further batch; the iterator stays within the current one. The
    // callback must take at least one document per call, or it is handed the same batch again
    // without end. Batches of 3 and 2, fully taken, give 5.
    while (c->more()) {
        DBClientCursorBatchIterator i(*c);
        f(i);
        n += static_cast<unsigned long long>(i.n());
    }
    return n;
}

unsigned long long DBClientBase::query(std::function<void(const BSONObj&)> f, const std::string& ns,
                                       Query query, const BSONObj* fieldsToReturn, int queryOptions) {
    // Holding f by reference is enough, as the wrapper is used only during this call.
    std::function<void(DBClientCursorBatchIterator&)> perBatch = [&f](DBClientCursorBatchIterator& i) {
        while (i.moreInCurrentBatch())
            f(i.nextObject());
    };
    return this->query(perBatch, ns, query, fieldsToReturn, queryOptions);
}

std::uint64_t DBClientBase::getSockCreationMicroSec() const {
    return std::numeric_limits<std::uint64_t>::max();
}

// ---- DBClientCursorBatchIterator

bool DBClientCursorBatchIterator::moreInCurrentBatch() {
    return _c.moreInCurrentBatch();
}

BSONObj DBClientCursorBatchIterator::nextObject() {
    // Checked before the count goes up, so a call on an empty batch is not counted. An error
    // document is, because nextSafe throws after the increment.
    massert(13383, "BatchIterator empty", moreInCurrentBatch());
    ++_n;
    return _c.nextSafe();
}

}  // namespace telvo
