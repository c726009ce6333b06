/*
 * Runs up to two rounds over one shared dispatcher, an optional fsync round and then the write.
 * Each round queues a command per host, calls sendAll once and drains recvAny until nothing is
 * pending, so the write round starts with no fsync reply left in the queue. FsyncResponse holds a
 * reply of the first round and records which fields were present. The caller's response is left
 * alone until the outcome is known.
 */
#include "telvo/s/cluster_write/config_coordinator.h"

#include <memory>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

const BSONField<int> kOkField("ok");
const BSONField<int> kCodeField("code");
const BSONField<std::string> kErrmsgField("errmsg");

struct HostWriteResponse {
    ConnectionString host;
    BatchedCommandResponse response;
};

}  // namespace

BSONObj FsyncRequest::toBSON() const {
    return BSONObjBuilder().appendBool("fsync", true).obj();
}

// Tests presence and not value, so a reply of ok: 0 is valid. errMsg may be null.
bool FsyncResponse::isValid(std::string* errMsg) const {
    if (_isOkSet)
        return true;
    if (errMsg)
        *errMsg = "missing " + kOkField.name() + " field";
    return false;
}

BSONObj FsyncResponse::toBSON() const {
    BSONObjBuilder builder;
    if (_isOkSet)
        builder.append(kOkField.name(), _ok);
    if (_isCodeSet)
        builder.append(kCodeField.name(), _code);
    if (_isErrmsgSet)
        builder.append(kErrmsgField.name(), _errmsg);
    return builder.obj();
}

// Reads the fields in order and stops at the first one that is invalid, leaving those before it
// set. An absent field is no error here: {code: 1} parses, and it is isValid that then reports the
// missing ok.
bool FsyncResponse::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    std::string dummy;
    std::string* message = errMsg ? errMsg : &dummy;
    FieldParser::FieldState state = FieldParser::extractNumber(source, kOkField, &_ok, message);
    if (state == FieldParser::FieldInvalid)
        return false;
    _isOkSet = state == FieldParser::FieldSet;
    state = FieldParser::extractNumber(source, kCodeField, &_code, message);
    if (state == FieldParser::FieldInvalid)
        return false;
    _isCodeSet = state == FieldParser::FieldSet;
    state = FieldParser::extract(source, kErrmsgField, &_errmsg, message);
    if (state == FieldParser::FieldInvalid)
        return false;
    _isErrmsgSet = state == FieldParser::FieldSet;
    return true;
}

void FsyncResponse::clear() {
    _isOkSet = _isCodeSet = _isErrmsgSet = false;
    _ok = _code = 0;
    _errmsg.clear();
}

void ConfigCoordinator::executeBatch(const BatchedCommandRequest& request, BatchedCommandResponse* response,
                                     bool fsyncCheck) {
    const std::string& ns = request.getNS();
    // Splits at the first dot, so a dotted collection name stays whole: "config.a.b" gives
    // "config" and "a.b". Without a dot both parts are empty.
    const std::string::size_type dot = ns.find('.');
    const std::string dbName = dot == std::string::npos ? std::string() : ns.substr(0, dot);
    const std::string collName = dot == std::string::npos ? std::string() : ns.substr(dot + 1);

    if (fsyncCheck) {
        const FsyncRequest fsync;
        for (const ConnectionString& host : _configHosts)
            _dispatcher->addCommand(host, "admin", fsync);
        _dispatcher->sendAll();
        // A failure is only noted, and the loop goes on, because the replies still pending must be
        // taken off the dispatcher before it is used again.
        bool failed = false;
        while (_dispatcher->numPending() > 0) {
            ConnectionString host;
            FsyncResponse fsyncResponse;
            const Status status = _dispatcher->recvAny(&host, &fsyncResponse);
            if (!status.isOK()) {
                fsyncResponse.clear();
                fsyncResponse.setOk(0);
                fsyncResponse.setErrCode(status.code());
                fsyncResponse.setErrMessage(status.reason());
                failed = true;
            } else if (fsyncResponse.getOk() == 0) {
                failed = true;
            }
        }
        if (failed) {
            response->clear();
            response->setOk(0);
            // Whichever host failed, and for whatever reason, the client gets this one code and
            // text; no write has been queued yet.
            response->setErrCode(ErrorCode::RemoteValidationError);
            response->setErrMessage("could not verify config servers were active and reachable before write");
            return;
        }
    }

    BatchedCommandRequest configRequest(request.getBatchType());
    request.cloneTo(&configRequest);
    // The database name travels separately in addCommand, so the copy carries the bare collection
    // name: "config.chunks" is sent as "chunks" to database "config".
    configRequest.setNS(collName);
    for (const ConnectionString& host : _configHosts)
        _dispatcher->addCommand(host, dbName, configRequest);
    _dispatcher->sendAll();

    std::vector<std::unique_ptr<HostWriteResponse>> responses;
    while (_dispatcher->numPending() > 0) {
        auto hostResponse = std::make_unique<HostWriteResponse>();
        const Status status = _dispatcher->recvAny(&hostResponse->host, &hostResponse->response);
        if (!status.isOK()) {
            // Drops whatever a partly parsed reply left behind. The failure then stands as an ok:
            // 0 reply and takes part in the comparison below.
            hostResponse->response.clear();
            hostResponse->response.setOk(0);
            hostResponse->response.setErrCode(status.code());
            hostResponse->response.setErrMessage(status.reason());
        }
        responses.push_back(std::move(hostResponse));
    }

    // Comparing neighbours is enough, since equality carries along the chain. With n of 1, 0, 1
    // the first pair already differs. Other fields, such as nModified and the write errors, are
    // not compared, and a single reply agrees with itself.
    for (std::size_t i = 1; i < responses.size(); i++) {
        const BatchedCommandResponse& previous = responses[i - 1]->response;
        const BatchedCommandResponse& current = responses[i]->response;
        if (previous.getOk() != current.getOk() || previous.getN() != current.getN()) {
            response->clear();
            response->setOk(0);
            response->setErrCode(ErrorCode::ManualInterventionRequired);
            response->setErrMessage("config write was not consistent, manual intervention may be required");
            return;
        }
    }
    // With no config hosts there is no reply to copy, and response stays as the caller passed it.
    if (!responses.empty())
        responses.front()->response.cloneTo(response);
}

}  // namespace telvo
