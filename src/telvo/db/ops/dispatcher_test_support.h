// Test stands for requests sent through the dispatcher: an authorization
// stand that grants every request and action to a thread running with
// internal privilege (and, when asked, to every thread), the last-error
// document of the calling thread, the fields of a reply and the listed
// entry of an operation waiting for a lock. For tests only.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/util/net/message.h"

namespace telvo::unittest {

class GrantingAuthorization : public CatalogAuthorization {
public:
    // With grantSessions false only internal-privilege threads are granted.
    explicit GrantingAuthorization(bool grantSessions) : _grantSessions(grantSessions) {}

    Status checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) override {
        return granted() ? Status::OK() : CatalogAuthorization::checkAuthForQuery(ns, query);
    }
    Status checkAuthForGetMore(const NamespaceString& ns, long long cursorId) override {
        return granted() ? Status::OK() : CatalogAuthorization::checkAuthForGetMore(ns, cursorId);
    }
    Status checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) override {
        return granted() ? Status::OK() : CatalogAuthorization::checkAuthForInsert(ns, document);
    }
    Status checkAuthForUpdate(const NamespaceString& ns, const BSONObj& query, const BSONObj& update,
                              bool upsert, bool multi) override {
        return granted() ? Status::OK()
                         : CatalogAuthorization::checkAuthForUpdate(ns, query, update, upsert, multi);
    }
    Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) override {
        return granted() ? Status::OK() : CatalogAuthorization::checkAuthForDelete(ns, query);
    }
    bool isAuthorizedForActionsOnCluster(StringData) override {
        return granted();
    }
    bool isAuthorizedForActionsOnNamespace(StringData, StringData) override {
        return granted();
    }

private:
    bool granted() const {
        const Client* client = currentClient();
        return _grantSessions || (client && client->isGod());
    }

    const bool _grantSessions;
};

// The calling thread's last-error document ({n: 0, err: null} style, as the
// last-error command would answer it); empty without a record.
inline BSONObj lastErrorDocument() {
    const LastError* le = lastError.getAllowDisabled();
    BSONObjBuilder b;
    if (le)
        le->appendSelf(b);
    return b.obj();
}

// The fields of a reply frame and its documents, owned.
struct ReplyFields {
    int flags = 0;
    long long cursorId = 0;
    std::vector<BSONObj> docs;
};

inline ReplyFields replyFields(const Message& reply) {
    ReplyFields fields;
    if (reply.empty() || !reply.singleData())
        return fields;
    const QueryResult result(reply.singleData());
    fields.flags = result.resultFlags();
    fields.cursorId = result.cursorId();
    const char* at = result.data();
    for (int i = 0; i < result.nReturned(); ++i) {
        const BSONObj doc(at);
        fields.docs.push_back(doc.getOwned());
        at += doc.objsize();
    }
    return fields;
}

// The entry of a listing of operations (the document a query on
// "<db>.$cmd.sys.inprog" answers) of the operation whose client's
// description starts with desc, while that operation waits for a lock;
// empty when the listing has none.
inline BSONObj waitingOperation(const BSONObj& listing, const std::string& desc) {
    BSONObjIterator it(listing.getObjectField("inprog"));
    while (it.hasMore()) {
        const BSONObj op = it.next().Obj();
        if (op.getField("desc").str().starts_with(desc) && op.getField("waitingForLock").trueValue())
            return op.getOwned();
    }
    return BSONObj();
}

// Request bodies that break the wire format, for the malformed-request
// tests.
struct MalformedBodies {
    explicit MalformedBodies(long long cursorId) : killTwoWithOneId(12, '\0'), hugeCount(8, '\0') {
        killTwoWithOneId[4] = 2;  // n = 2, but one id follows
        std::memcpy(&killTwoWithOneId[8], &cursorId, 4);
        hugeCount[7] = 0x20;  // n = 2^29: 24 + 8n is 24 in 32-bit arithmetic
    }

    // Kill-cursors of two ids with only (part of) cursorId behind.
    std::string killTwoWithOneId;
    // Kill-cursors whose count wraps its size check in 32 bits.
    std::string hugeCount;
    // A namespace without its terminating zero.
    std::string noNsTerminator = std::string(4, '\0') + "test.x";
};

}  // namespace telvo::unittest
