/*
 * Writes to the config database and reports the outcome as a Status and, when asked, as a
 * filled-in response. The free functions forward to the object that clusterWriteFace() returns;
 * the ClusterWriteFace methods wrap one client call in a lambda, which writeToConfigServers runs
 * before translating the last error. Index creation takes the insert path.
 */
#include "telvo/s/catalog/cluster_write_face.h"

#include <functional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/catalog/config.h"

namespace telvo {
namespace {

constexpr double kConfigWriteTimeoutSeconds = 30.0;

// Runs write on a pooled connection to the config servers and turns its
// last-error document (or its exception) into the Status and response.
Status writeToConfigServers(const std::string& ns, BatchedCommandResponse* response,
                            const std::function<void(DBClientBase&)>& write) {
    Status status = Status::OK();
    long long n = 0;
    // A write to test.foo is refused here without opening a connection but still reaches the
    // response code below; config.chunks passes.
    if (nsToDatabaseSubstring(ns) != "config") {
        status = Status(ErrorCode::IllegalOperation, "no cluster write path for " + ns);
    } else {
        try {
            ScopedDbConnection conn(configServer.serverAddress(), kConfigWriteTimeoutSeconds);
            write(conn.connection());
            // The last error belongs to the connection that did the write, so it is read before
            // done() gives that connection up.
            const BSONObj lastError = conn->getLastErrorDetailed();
            conn.done();
            const std::string err = DBClientWithCommands::getLastErrorString(lastError);
            n = lastError.getField("n").numberLong();
            // An empty error text means success. Otherwise the numeric code goes through the same
            // conversion as the code of a caught exception.
            if (!err.empty()) {
                const int code = lastError.getField("code").numberInt();
                status = Status(exceptionCodeToErrorCode(code), err);
            }
        } catch (const DBException& e) {
            status = Status(exceptionCodeToErrorCode(e.getCode()), e.what());
        }
    }
    // Clearing first keeps anything from an earlier write out of a reused response. A successful
    // write with n of 3 yields ok 1 and n 3; a failure yields ok 0 with the code and message, and
    // n is not set.
    if (response) {
        response->clear();
        response->setOk(status.isOK() ? 1 : 0);
        if (status.isOK()) {
            response->setN(n);
        } else {
            response->setErrCode(status.code());
            response->setErrMessage(status.reason());
        }
    }
    return status;
}

}  // namespace

Status ClusterWriteFace::insert(const std::string& ns, const BSONObj& doc, const BSONObj& writeConcern,
                                BatchedCommandResponse* response) {
    (void)writeConcern;
    // Capturing by reference works because the lambda runs before writeToConfigServers returns and
    // is not kept.
    return writeToConfigServers(ns, response, [&](DBClientBase& conn) { conn.insert(ns, doc); });
}

Status ClusterWriteFace::update(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                                bool multi, const BSONObj& writeConcern, BatchedCommandResponse* response) {
    (void)writeConcern;
    return writeToConfigServers(ns, response,
                                [&](DBClientBase& conn) { conn.update(ns, Query(query), update, upsert, multi); });
}

Status ClusterWriteFace::remove(const std::string& ns, const BSONObj& query, int limit, const BSONObj& writeConcern,
                                BatchedCommandResponse* response) {
    (void)writeConcern;
    // The client call takes a flag, not a count: limit 1 passes true, and any other value, 0 or 5
    // alike, passes false.
    return writeToConfigServers(ns, response,
                                [&](DBClientBase& conn) { conn.remove(ns, Query(query), limit == 1); });
}

Status clusterInsert(const std::string& ns, const BSONObj& doc, const BSONObj& writeConcern,
                     BatchedCommandResponse* response) {
    return clusterWriteFace().insert(ns, doc, writeConcern, response);
}

Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert, bool multi,
                     const BSONObj& writeConcern, BatchedCommandResponse* response) {
    return clusterWriteFace().update(ns, query, update, upsert, multi, writeConcern, response);
}

Status clusterDelete(const std::string& ns, const BSONObj& query, int limit, const BSONObj& writeConcern,
                     BatchedCommandResponse* response) {
    return clusterWriteFace().remove(ns, query, limit, writeConcern, response);
}

Status clusterCreateIndex(const std::string& ns, const BSONObj& keys, bool unique, const BSONObj& writeConcern,
                          BatchedCommandResponse* response) {
    // An index is created by inserting its description into the database's system.indexes
    // collection: for config.chunks that is config.system.indexes. The name is derived from the
    // keys, and the unique field is left out when false.
    BSONObjBuilder index;
    index.append("ns", ns);
    index.append("key", keys);
    index.append("name", DBClientWithCommands::genIndexName(keys));
    if (unique)
        index.appendBool("unique", true);
    return clusterInsert(nsToDatabaseSubstring(ns).toString() + ".system.indexes", index.obj(), writeConcern,
                         response);
}

}  // namespace telvo
