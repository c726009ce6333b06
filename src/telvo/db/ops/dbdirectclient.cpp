/*
 * Serves the client interface by running each request inside the calling thread. call and say both
 * lead to run, which sets the privilege, prepares the last-error record, dispatches the message,
 * hands over the reply if one is wanted and then lets the durability layer commit. count and
 * killCursor bypass that path and work on the runner and the cursor cache directly, so they take
 * care of locking and privilege themselves.
 */
#include "telvo/db/ops/dbdirectclient.h"

#include <cstdlib>
#include <cstring>

#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/runner/count.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

namespace {

// An option bit that lookupAvailableQueryOptions masks out of the common answer.
constexpr int kExhaustOption = 64;

// The remote address the dispatcher sees for every in-process request.
const HostAndPort kDirectRemote("0.0.0.0", 0);

// Sets the client's internal-privilege flag for one request when the
// client is internal, and puts the earlier value back on every exit.
class InternalPrivilegeScope {
public:
    InternalPrivilegeScope(Client& client, DirectPrivilege privilege)
        : _client(client), _active(privilege == DirectPrivilege::kInternal) {
        // setGod returns the value it replaces. Scopes can therefore nest: an inner request puts
        // back true, and the outer one then puts back what the thread had before.
        if (_active)
            _previous = _client.setGod(true);
    }
    ~InternalPrivilegeScope() {
        if (_active)
            _client.setGod(_previous);
    }
    InternalPrivilegeScope(const InternalPrivilegeScope&) = delete;
    InternalPrivilegeScope& operator=(const InternalPrivilegeScope&) = delete;

private:
    Client& _client;
    const bool _active;
    bool _previous = false;
};

// Requests need the thread's client record, so a thread without one fails here, before anything is
// dispatched.
Client& requestClient() {
    Client* c = currentClient();
    verify(c);
    return *c;
}

// Prepares the thread's last-error record, when it has one, for request.
void startLastErrorRequest(const Message& request) {
    if (LastError* le = lastError.getAllowDisabled())
        lastError.startRequest(request.operation(), le);
}

// A reply held in parts becomes one buffer owned by the message.
void makeSingleBuffer(Message& reply) {
    // Nothing to join: an empty reply stays empty and a single buffer is kept without a copy.
    if (reply.empty() || reply.singleData())
        return;
    std::size_t total = 0;
    for (const auto& piece : reply.pieces())
        total += static_cast<std::size_t>(piece.second);
    // Pieces of 16 and 100 bytes give a frame of 116, with the second copied to offset 16. The
    // frame is passed to the message below with true, which makes the message its owner.
    char* frame = static_cast<char*>(std::malloc(total));
    massert(10000, "out of memory BufBuilder", frame != nullptr);
    std::size_t at = 0;
    for (const auto& piece : reply.pieces()) {
        std::memcpy(frame + at, piece.first, static_cast<std::size_t>(piece.second));
        at += static_cast<std::size_t>(piece.second);
    }
    // Comes after the copy loop, because the pieces are read from the reply that is being reset.
    reply.reset();
    reply.setData(reinterpret_cast<MsgData*>(frame), true);
}

}  // namespace

DBDirectClient::DBDirectClient(DirectPrivilege privilege) : _privilege(privilege) {}

std::unique_ptr<DBClientCursor> DBDirectClient::query(const std::string& ns, Query query, int nToReturn,
                                                      int nToSkip, const BSONObj* fieldsToReturn,
                                                      int queryOptions, int batchSize) {
    return DBClientBase::query(ns, std::move(query), nToReturn, nToSkip, fieldsToReturn, queryOptions,
                               batchSize);
}

void DBDirectClient::run(Message& toSend, Message* response) {
    Client& client = requestClient();
    // Lives until run returns, so the dispatch and the commit below happen under the same
    // privilege, and an exception from either still restores the flag.
    const InternalPrivilegeScope privilegeScope(client, _privilege);
    // Must precede the dispatch, which records the outcome of this request in the prepared record.
    startLastErrorRequest(toSend);
    DbResponse dbResponse;
    processRequest(toSend, dbResponse, kDirectRemote);
    if (response) {
        // Checked only after the dispatch: a write sent through call has already been applied when
        // this fails, and response is still untouched.
        verify(dbResponse.response);
        makeSingleBuffer(*dbResponse.response);
        verify(response->empty());
        *response = std::move(*dbResponse.response);
    }
    getDur().commitIfNeeded();
}

bool DBDirectClient::call(Message& toSend, Message& response, bool assertOk, std::string* actualServer) {
    (void)assertOk;
    (void)actualServer;
    run(toSend, &response);
    return true;
}

void DBDirectClient::say(Message& toSend, bool isRetry, std::string* actualServer) {
    (void)isRetry;
    (void)actualServer;
    run(toSend, nullptr);
}

unsigned long long DBDirectClient::count(const std::string& ns, const BSONObj& query, int options, int limit,
                                         int skip) {
    if (skip < 0) {
        warning() << "setting negative skip value: " << skip << " to zero in query: " << query.toString();
        skip = 0;
    }
    // Held until the function returns, so it covers the whole of runCount.
    const Lock::DBRead lk(ns);
    std::string errmsg;
    int errCode = 0;
    const long long result = runCount(ns, buildCountCommand(ns, query, options, limit, skip), errmsg, errCode);
    // -1 stands for a missing collection and is no error; any other negative result raises errCode
    // with runCount's message.
    if (result == -1)
        return 0;
    massert(errCode, "count failed in DBDirectClient: " + errmsg, result >= 0);
    return static_cast<unsigned long long>(result);
}

int DBDirectClient::lookupAvailableQueryOptions() {
    // With 127 from the common client the answer is 63.
    return DBClientBase::lookupAvailableQueryOptions() & ~kExhaustOption;
}

void DBDirectClient::killCursor(long long cursorId) {
    // Decided from the client's own privilege, since this call does not pass through run and the
    // thread's flag is not set here.
    if (_privilege == DirectPrivilege::kInternal)
        CollectionCursorCache::eraseCursorGlobal(cursorId);
    else
        CollectionCursorCache::eraseCursorGlobalIfAuthorized(cursorId);
}

std::unique_ptr<DBClientBase> createDirectClient() {
    return std::make_unique<DBDirectClient>(DirectPrivilege::kSession);
}

}  // namespace telvo
