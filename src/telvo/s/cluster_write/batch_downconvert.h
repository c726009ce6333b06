// Batched writes as legacy writes, for servers without write commands: each
// write of a batched request is sent as a legacy message followed by a
// "getLastError" carrying the write concern, and the replies become one
// BatchedCommandResponse as if the server had run the command.
//
// SafeWriter sends one write and its getLastError (DBClientSafeWriter over a
// connection; tests give their own). BatchSafeWriter runs a request through
// a SafeWriter; extractGLEErrors reads a getLastError reply into a write
// error and a write-concern error, extractGLEStats into counts.
// RawBSONSerializable wraps a ready document for interfaces that take
// serializable records. Everything runs on the caller's thread over the
// connection the caller owns for the call.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bson_serializable.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/foundation/status.h"

namespace telvo {

class DBClientBase;

struct BatchItemRef {
    const BatchedCommandRequest* request;
    int itemIndex;
};

class SafeWriter {
public:
    virtual ~SafeWriter() = default;

    // Sends the one write and then "getLastError" with writeConcern; the
    // reply goes to gleResponse. A thrown database exception is the status.
    virtual Status safeWrite(DBClientBase* conn, const BatchItemRef& itemRef, const BSONObj& writeConcern,
                             BSONObj* gleResponse) = 0;
    // "resetError", then "getLastError" with writeConcern on dbName.
    virtual Status enforceWriteConcern(DBClientBase* conn, const std::string& dbName, const BSONObj& writeConcern,
                                       BSONObj* gleResponse) = 0;
};

class DBClientSafeWriter : public SafeWriter {
public:
    Status safeWrite(DBClientBase* conn, const BatchItemRef& itemRef, const BSONObj& writeConcern,
                     BSONObj* gleResponse) override;
    Status enforceWriteConcern(DBClientBase* conn, const std::string& dbName, const BSONObj& writeConcern,
                               BSONObj* gleResponse) override;
};

struct GLEErrors {
    std::unique_ptr<WriteErrorDetail> writeError;
    std::unique_ptr<WCErrorDetail> wcError;
};

struct GLEStats {
    int n = 0;
    // {upserted: <_id>} when the write upserted.
    BSONObj upsertedId;
    OpTime lastOp;
};

class BatchSafeWriter {
public:
    explicit BatchSafeWriter(SafeWriter* safeWriter) : _safeWriter(safeWriter) {}

    void safeWriteBatch(DBClientBase* conn, const BatchedCommandRequest& request, BatchedCommandResponse* response);

    // OK, or the failure that makes the write's outcome unknown (a reply
    // with ok false that is no write-concern failure).
    static Status extractGLEErrors(const BSONObj& gleResponse, GLEErrors* errors);

private:
    SafeWriter* const _safeWriter;
};

void extractGLEStats(const BSONObj& gleResponse, GLEStats* stats);

// The write concern without its "w" fields: the config servers apply their
// own.
BSONObj fixWriteConcernForConfig(const BSONObj& writeConcern);

class RawBSONSerializable : public BSONSerializable {
public:
    RawBSONSerializable() = default;
    explicit RawBSONSerializable(const BSONObj& doc) : _doc(doc) {}

    bool isValid(std::string*) const override {
        return true;
    }
    BSONObj toBSON() const override {
        return _doc;
    }
    bool parseBSON(const BSONObj& source, std::string*) override {
        _doc = source.getOwned();
        return true;
    }
    void clear() override {
        _doc = BSONObj();
    }
    std::string toString() const override {
        return _doc.toString();
    }

private:
    BSONObj _doc;
};

}  // namespace telvo
