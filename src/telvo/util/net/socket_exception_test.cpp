#include "telvo/util/net/socket_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo {
namespace {

TEST(SocketExceptionTest, MessageAndTextForm) {
    struct Case {
        int type;
        std::string server;
        int code;
        std::string extra;
        std::string what;
        std::string text;
    };
    const Case cases[] = {
        {SocketException::CLOSED, "10.0.0.1:27017", 9001, "",
         "socket exception [CLOSED] for 10.0.0.1:27017",
         "9001 socket exception [CLOSED] server [10.0.0.1:27017] "},
        {SocketException::RECV_ERROR, "h:1", 9001, "", "socket exception [RECV_ERROR] for h:1",
         "9001 socket exception [RECV_ERROR] server [h:1] "},
        {SocketException::SEND_ERROR, "h:1", 9001, "", "socket exception [SEND_ERROR] for h:1",
         "9001 socket exception [SEND_ERROR] server [h:1] "},
        {SocketException::RECV_TIMEOUT, "h:1", 9001, "", "socket exception [RECV_TIMEOUT] for h:1",
         "9001 socket exception [RECV_TIMEOUT] server [h:1] "},
        {SocketException::SEND_TIMEOUT, "h:1", 9001, "", "socket exception [SEND_TIMEOUT] for h:1",
         "9001 socket exception [SEND_TIMEOUT] server [h:1] "},
        {SocketException::FAILED_STATE, "h:1", 9001, "", "socket exception [FAILED_STATE] for h:1",
         "9001 socket exception [FAILED_STATE] server [h:1] "},
        {SocketException::CONNECT_ERROR, "db1", 11002, "pool error: refused",
         "socket exception [CONNECT_ERROR] for db1",
         "11002 socket exception [CONNECT_ERROR] server [db1] pool error: refused"},
        {7, "h:1", 9001, "", "socket exception [UNKNOWN] for h:1",
         "9001 socket exception [UNKNOWN] server [h:1] "},
        {-1, "h:1", 9001, "", "socket exception [UNKNOWN] for h:1",
         "9001 socket exception [UNKNOWN] server [h:1] "},
        {SocketException::CLOSED, "", 9001, "", "socket exception [CLOSED] for ",
         "9001 socket exception [CLOSED] "},
        {SocketException::CLOSED, "", 9001, "more", "socket exception [CLOSED] for ",
         "9001 socket exception [CLOSED] more"},
    };
    for (const Case& c : cases) {
        const SocketException e(static_cast<SocketException::Type>(c.type), c.server, c.code, c.extra);
        EXPECT_EQ(c.what, e.what());
        EXPECT_EQ(c.text, e.toString());
        EXPECT_EQ(c.code, e.getCode());
        EXPECT_EQ(c.server, e.server());
        EXPECT_EQ(c.extra, e.extra());

        const SocketException copy(e);
        EXPECT_EQ(c.text, copy.toString());
        EXPECT_EQ(e.type(), copy.type());
        // Through the base, toString is still the socket form.
        const DBException& base = copy;
        EXPECT_EQ(c.text, base.toString());
    }
}

TEST(SocketExceptionTest, SocketsRaiseWithTheSocketCode) {
    const SocketException e(SocketException::SEND_ERROR, "h:1");
    EXPECT_EQ(9001, e.getCode());
    EXPECT_EQ("", e.extra());
}

}  // namespace
}  // namespace telvo
