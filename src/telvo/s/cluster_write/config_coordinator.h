// ConfigCoordinator: one write to the "config" or "admin" database, sent
// to every config server at once and checked for agreement. When asked
// (an acknowledged write) every config server is first sent "fsync"; a
// server that cannot be reached or refuses it stops the write before it is
// sent anywhere. The replies agree when their ok and n are equal; then the
// first reply is the client's, else ManualInterventionRequired (51).
//
// The dispatcher is not owned. Runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bson_serializable.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/connection_string.h"
#include "telvo/s/cluster_write/multi_command_dispatch.h"

namespace telvo {

// The command {fsync: true}.
class FsyncRequest : public BSONSerializable {
public:
    bool isValid(std::string*) const override {
        return true;
    }
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj&, std::string*) override {
        return false;
    }
    void clear() override {}
    std::string toString() const override {
        return toBSON().toString();
    }
};

// A config server's reply to fsync: "ok", "code", "errmsg".
class FsyncResponse : public BSONSerializable {
public:
    // Requires "ok".
    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override {
        return toBSON().toString();
    }

    void setOk(int ok) {
        _ok = ok;
        _isOkSet = true;
    }
    void setErrCode(int code) {
        _code = code;
        _isCodeSet = true;
    }
    void setErrMessage(const std::string& errmsg) {
        _errmsg = errmsg;
        _isErrmsgSet = true;
    }
    int getOk() const {
        return _ok;
    }

private:
    int _ok = 0;
    bool _isOkSet = false;
    int _code = 0;
    bool _isCodeSet = false;
    std::string _errmsg;
    bool _isErrmsgSet = false;
};

class ConfigCoordinator {
public:
    ConfigCoordinator(MultiCommandDispatch* dispatcher, std::vector<ConnectionString> configHosts)
        : _dispatcher(dispatcher), _configHosts(std::move(configHosts)) {}

    // request holds one write to a namespace of "config" or "admin".
    void executeBatch(const BatchedCommandRequest& request, BatchedCommandResponse* response, bool fsyncCheck);

private:
    MultiCommandDispatch* const _dispatcher;
    const std::vector<ConnectionString> _configHosts;
};

}  // namespace telvo
