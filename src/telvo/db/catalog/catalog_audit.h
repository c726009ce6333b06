// CatalogAudit: what the catalog, the cursor cache and the request
// dispatcher's pseudo-commands tell the audit of security-relevant events
// they carry out. Each method is called from one place, where its event
// happens: a database's free-list namespace created (once in the database's
// life), a database dropped, a collection created, dropped or renamed, an
// index build started or an index dropped, a client's kill of a cursor by
// id, and the decisions of the operation listing, kill-operation and
// fsync-unlock pseudo-commands.
//
// The defaults do nothing; authorization registers its implementation at
// start-up (see HookSlot). Methods return nothing, never throw, and change
// nothing that a caller reads: the callers' results never depend on them.
// Each runs on the thread of the client concerned, under the lock the caller
// holds for the event.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CatalogAudit {
public:
    virtual ~CatalogAudit() = default;

    virtual void createDatabase(StringData dbname) {
        (void)dbname;
    }
    virtual void dropDatabase(StringData dbname) {
        (void)dbname;
    }
    virtual void createCollection(StringData ns) {
        (void)ns;
    }
    virtual void dropCollection(StringData ns) {
        (void)ns;
    }
    // Also the conversion to a capped collection, which renames its copy.
    virtual void renameCollection(StringData source, StringData target) {
        (void)source;
        (void)target;
    }
    virtual void createIndex(const BSONObj& indexSpec, StringData indexName, StringData ns) {
        (void)indexSpec;
        (void)indexName;
        (void)ns;
    }
    virtual void dropIndex(StringData indexName, StringData ns) {
        (void)indexName;
        (void)ns;
    }

    // result: Unauthorized when the client may not kill cursors of ns,
    // CursorNotFound when no such cursor exists, OK when it exists.
    virtual void killCursorsAuthorization(StringData ns, long long cursorId, ErrorCode::Error result) {
        (void)ns;
        (void)cursorId;
        (void)result;
    }
    // result: OK when allowed, else Unauthorized.
    virtual void inProgAuthorization(const BSONObj& request, ErrorCode::Error result) {
        (void)request;
        (void)result;
    }
    virtual void killOpAuthorization(const BSONObj& request, ErrorCode::Error result) {
        (void)request;
        (void)result;
    }
    virtual void fsyncUnlockAuthorization(ErrorCode::Error result) {
        (void)result;
    }
};

inline CatalogAudit& catalogAudit() {
    return hookSlot<CatalogAudit>().get();
}

inline std::unique_ptr<CatalogAudit> setCatalogAudit(std::unique_ptr<CatalogAudit> audit) {
    return hookSlot<CatalogAudit>().set(std::move(audit));
}

// The ErrorCode of an authorization decision: OK, or Unauthorized.
inline ErrorCode::Error authorizationResult(bool allowed) {
    return allowed ? ErrorCode::OK : ErrorCode::Unauthorized;
}

}  // namespace telvo
