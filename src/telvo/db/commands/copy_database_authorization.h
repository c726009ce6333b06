// The rights a copy of a database into this server needs: insert and
// createIndex on the target database, insert on the system collections that
// travel with the copy ("system.js"; for the admin database also
// "system.users", "system.roles" and "system.version"; for local
// "system.replset"), and for a copy from this server find on the source
// database and on the same system collections there. copydb checks them for
// its request; clone, and copydbgetnonce (which makes this server connect
// where a client asks), check the same. Safe from any thread; reads the
// client's authorization session only.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

class ClientBasic;

// OK or Unauthorized "Unauthorized", stopping at the first missing right.
Status checkCopyDatabaseAuthorization(ClientBasic* client,
                                      bool fromSelf,
                                      const std::string& fromdb,
                                      const std::string& todb);

// The same for a copydb request: "fromhost" empty or absent is a copy from
// this server; "fromdb" and "todb" are read as strings (empty otherwise).
Status checkCopyDatabaseAuthorization(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj);

}  // namespace telvo
