#include "telvo/util/net/socket_exception.h"

namespace telvo {

SocketException::SocketException(Type type,
                                 const std::string& server,
                                 int code,
                                 const std::string& extra)
    : DBException("socket exception [" + typeName(type) + "] for " + server, code),
      _type(type),
      _server(server),
      _extra(extra) {}

std::string SocketException::typeName(Type type) {
    switch (type) {
        case CLOSED:
            return "CLOSED";
        case RECV_ERROR:
            return "RECV_ERROR";
        case SEND_ERROR:
            return "SEND_ERROR";
        case RECV_TIMEOUT:
            return "RECV_TIMEOUT";
        case SEND_TIMEOUT:
            return "SEND_TIMEOUT";
        case FAILED_STATE:
            return "FAILED_STATE";
        case CONNECT_ERROR:
            return "CONNECT_ERROR";
    }
    return "UNKNOWN";
}

std::string SocketException::toString() const {
    std::string out = std::to_string(getCode()) + " socket exception [" + typeName(_type) + "] ";
    if (!_server.empty())
        out += "server [" + _server + "] ";
    out += _extra;
    return out;
}

}  // namespace telvo
