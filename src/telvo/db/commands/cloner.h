// The cloner: copies a database, or one collection, from a source server
// into the database that the calling thread's Client::Context has open. The
// source is reached through a client connection: the in-process client when
// the source host is this server ("localhost:<port>" or "127.0.0.1:<port>"
// exactly), else a connection to that host.
//
// Credentials: a connection opened by a pass presents the internal user's
// credentials only when the pass asks for replication's authentication
// (useReplAuth) and the host is a configured member of this server's
// cluster (ReplicationFace::isConfiguredMember); a pass that asks for it towards any other
// host is refused before it connects. Every other pass connects without
// credentials; a caller that needs the user's own hands over a connection it
// authenticated (adoptConnection).
//
// A Cloner is used by one thread at a time. The caller holds the lock the
// target needs; the pass releases it while it queries the source
// (allowYield) and takes the global write lock for each received batch.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

// The options of one whole-database pass.
struct ClonerOptions {
    std::string fromDatabase;
    // Full source namespaces whose documents and indexes are not copied.
    std::set<std::string> collsToIgnore;
    bool logToOplog = true;
    bool slaveOk = false;
    // Authenticate the pass's connection as the internal user; only for
    // replication's passes, towards configured cluster members.
    bool useReplAuth = false;
    bool snapshot = true;
    bool allowYield = true;
    bool allowInterrupt = false;
    bool cloneData = true;
    bool cloneIndexes = true;
};

class Cloner {
public:
    Cloner();
    ~Cloner();
    Cloner(const Cloner&) = delete;
    Cloner& operator=(const Cloner&) = delete;

    // Takes ownership of an open connection to the source.
    void adoptConnection(std::unique_ptr<DBClientBase> connection);

    // The whole-database pass. False with errmsg when it failed; database
    // exceptions pass through. errCode, when given, is 0 unless the source
    // refused the collection listing; clonedColls, when given, receives the
    // source namespace of every collection the pass decided to copy.
    bool cloneDatabase(Client::Context& context,
                       const std::string& host,
                       const ClonerOptions& options,
                       std::set<std::string>* clonedColls,
                       std::string& errmsg,
                       int* errCode = nullptr);

    // One collection, under the same namespace on both sides, through the
    // connection this Cloner holds; takes the write lock of its database.
    bool cloneSingleCollection(const std::string& ns,
                               const BSONObj& query,
                               std::string& errmsg,
                               bool allowYield,
                               bool allowInterrupt,
                               bool copyIndexes,
                               bool logToOplog);

private:
    class Fun;

    void copyNamespace(Client::Context& context,
                       const std::string& sourceNs,
                       const std::string& targetNs,
                       bool isIndexCopy,
                       bool logToOplog,
                       bool slaveOk,
                       bool allowYield,
                       bool allowInterrupt,
                       const Query& query);

    std::unique_ptr<DBClientBase> _connection;
};

// A fresh Cloner's cloneDatabase.
bool cloneFrom(Client::Context& context,
               const std::string& host,
               const ClonerOptions& options,
               std::string& errmsg,
               int* errCode = nullptr,
               std::set<std::string>* clonedColls = nullptr);

// Re-fetches one collection from a configured cluster member, authenticated
// as the internal user (replica-set rollback); UserException 15908 with the
// connection's error when it cannot connect, authenticate, or the host is
// not a member.
bool cloneCollectionFromHost(const std::string& host, const std::string& ns, std::string& errmsg);

// Whether host names this server the way the cloner recognises it.
bool clonerSourceIsThisServer(const std::string& host);

}  // namespace telvo
