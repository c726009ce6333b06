// DBDirectClient: the ordinary client interface over this process's own
// databases. Each request message is handed to the request dispatcher
// (processRequest) on the calling thread, and the dispatcher's reply is
// moved into the caller's reply message; no socket, no copy of the request.
//
// The calling thread must have a client record; requests run with that
// client's identity and nested inside whatever the thread is doing, so the
// caller must hold no lock that the request's handler cannot take in turn.
// One thread at a time uses a client; it has no lock of its own.
//
// What a request may do is chosen when the client is made:
// - DirectPrivilege::kInternal, for the catalog, index and authorization
//   code of the process itself: each request runs with the thread's
//   internal-privilege flag set (authorization checks skipped), restored to
//   its earlier value when the request ends, also by an exception; its
//   killCursor kills any cursor unchecked.
// - DirectPrivilege::kSession, for code acting on a user's behalf (scripts):
//   requests run with the session's own rights, the flag left as it is; its
//   killCursor kills only a cursor the session may kill.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/util/net/message.h"

namespace telvo {

enum class DirectPrivilege { kInternal, kSession };

class DBDirectClient : public DBClientBase {
public:
    // No default: every maker says whose rights its requests carry.
    explicit DBDirectClient(DirectPrivilege privilege);

    DirectPrivilege privilege() const {
        return _privilege;
    }

    // The common client's query; the cursor's requests come back through
    // call.
    std::unique_ptr<DBClientCursor> query(const std::string& ns, Query query, int nToReturn = 0,
                                          int nToSkip = 0, const BSONObj* fieldsToReturn = nullptr,
                                          int queryOptions = 0, int batchSize = 0) override;

    std::string getServerAddress() const override {
        return "localhost";
    }

    // Counts through runCount under the database read lock of ns, with no
    // command round trip. A negative skip is logged at Warning and counts as
    // 0; a missing collection counts 0; another failure is a message
    // assertion with runCount's code and "count failed in DBDirectClient: "
    // + its message. options are not part of the count.
    unsigned long long count(const std::string& ns, const BSONObj& query = BSONObj(), int options = 0,
                             int limit = 0, int skip = 0) override;

    std::string toString() const override {
        return "DBDirectClient";
    }

    // The common answer without the exhaust option, which this transport
    // cannot serve.
    int lookupAvailableQueryOptions() override;

    bool isFailed() const override {
        return false;
    }
    bool isStillConnected() override {
        return true;
    }
    // kInternal: kills the cursor unchecked; kSession: only when the
    // session may kill cursors of its namespace (else nothing happens).
    void killCursor(long long cursorId) override;
    bool callRead(Message& toSend, Message& response) override {
        return call(toSend, response);
    }
    ConnectionString::ConnectionType type() const override {
        return ConnectionString::MASTER;
    }
    double getSoTimeout() const override {
        return 0;
    }

    // Runs the request and moves its reply into response (which must be
    // empty); always true. The request must have a reply (internal
    // assertion "dbResponse.response"): writes go through say. Exceptions
    // of the dispatcher pass through. assertOk and actualServer are ignored.
    bool call(Message& toSend, Message& response, bool assertOk = true,
              std::string* actualServer = nullptr) override;
    // Runs the request and drops any reply. isRetry and actualServer are
    // ignored.
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override;
    void sayPiggyBack(Message& toSend) override {
        say(toSend);
    }
    bool lazySupported() const override {
        return true;
    }

    bool callChecked(Message& toSend, Message& response) {
        return call(toSend, response, true, nullptr);
    }

private:
    // Runs one request under this client's privilege and moves its reply
    // into response, or drops it when response is null.
    void run(Message& toSend, Message* response);

    const DirectPrivilege _privilege;
};

// A new direct client for code that runs on a user's behalf (scripting):
// kSession, owned by the caller.
std::unique_ptr<DBClientBase> createDirectClient();

}  // namespace telvo
