// The notice that a write was logged for replication (whether or not an
// oplog is being written), for whoever keeps something derived from a
// collection's contents: the database-hash command registers its handler
// once at start-up, from a static object, and forgets a cached digest of the
// namespace written. With no handler registered a notice does nothing.
//
// Registering and notifying are safe from any thread; the handler runs on
// the writing thread under its database lock.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/registered_hook.h"

namespace telvo {

// op is the oplog operation type ("i", "u", "d", "c", "n"), ns the namespace
// written, obj the logged document.
using LoggedWriteHandler = void (*)(const char* op, const char* ns, const BSONObj& obj);

namespace logged_write_detail {
inline constinit RegisteredHook<LoggedWriteHandler> handler;
}  // namespace logged_write_detail

// Installs handler (null: none) and returns the one it replaces.
inline LoggedWriteHandler setLoggedWriteHandler(LoggedWriteHandler handler) {
    return logged_write_detail::handler.set(handler);
}

inline void notifyLoggedWrite(const char* op, const char* ns, const BSONObj& obj) {
    if (const LoggedWriteHandler handler = logged_write_detail::handler.get())
        handler(op, ns, obj);
}

}  // namespace telvo
