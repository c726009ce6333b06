// SocketException: a failed socket operation, with its kind, the server
// concerned and an optional extra text. A DBException whose message is
// "socket exception [<KIND>] for <server>"; the extra text appears only in
// toString. Copied freely; no shared state.
#pragma once

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {

class SocketException : public DBException {
public:
    // An int, as the kind is stored and passed: a value outside the list
    // is a kind too, printed "UNKNOWN".
    enum Type : int {
        CLOSED = 0,
        RECV_ERROR = 1,
        SEND_ERROR = 2,
        RECV_TIMEOUT = 3,
        SEND_TIMEOUT = 4,
        FAILED_STATE = 5,
        CONNECT_ERROR = 6
    };

    // The socket layer raises with code 9001 and no extra text.
    static constexpr int kSocketErrorCode = 9001;

    SocketException(Type type,
                    const std::string& server,
                    int code = kSocketErrorCode,
                    const std::string& extra = std::string());

    // The kind's printed name; "UNKNOWN" for a value outside the kinds.
    static std::string typeName(Type type);

    // "<code> socket exception [<KIND>] ", then "server [<server>] " when the
    // server text is not empty, then the extra text.
    std::string toString() const override;

    Type type() const {
        return _type;
    }
    const std::string& server() const {
        return _server;
    }
    const std::string& extra() const {
        return _extra;
    }

private:
    Type _type;
    std::string _server;
    std::string _extra;
};

}  // namespace telvo
