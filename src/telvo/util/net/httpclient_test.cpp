/*
 * Tests the answer splitter on plain texts and the client against a small HTTP server on loopback.
 * Each LoopbackHttpServer serves one connection on a thread of its own, recording the request and
 * sending a canned answer. The tests run the client first and then ask the server what it saw;
 * those questions join the server thread, so its record is complete when it is compared.
 */
#include "telvo/util/net/httpclient.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/socket_exception.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

TEST(HttpClientResultTest, SplitsHeadersAndBody) {
    struct Case {
        std::string entire;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    // The second case uses bare line feeds and repeats "A", so the later value 2 wins. The third
    // has no empty line and leaves no body. The fourth has no line feed, so all of its text counts
    // as body.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A:   spaced\r\n\r\nhello\r\nworld",
         {{"Content-Type", "text/plain"}, {"X-A", "spaced"}},
         "hello\r\nworld"},
        {"HTTP/1.0 404 Not Found\nA: 1\nno colon here\nA: 2\n\nbody: not a header\n",
         {{"A", "2"}},
         "body: not a header\n"},
        {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Colon: a:b\r\n", {{"X-Empty", ""}, {"X-Colon", "a:b"}}, ""},
        {"no line feed at all", {}, "no line feed at all"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entire);
        HttpClient::Result result;
        // The code 201 differs from the 200 in the texts, which shows that init stores the code it
        // is given and does not read the status line.
        result.init(201, c.entire);
        EXPECT_EQ(201, result.getCode());
        EXPECT_EQ(c.entire, result.getEntireResponse());
        EXPECT_EQ(c.headers, result.getHeaders());
        EXPECT_EQ(c.body, result.getBody());
    }
}

// A one-request HTTP server on loopback: it records the request it receives
// (the header up to the empty line and Content-Length bytes of body), sends
// the answer in the given pieces and closes the connection.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::vector<std::string> answer) {
        // The handler captures this and writes the server's members, so the object must stay in
        // place until the handler has finished.
        _acceptor.serveOne([this, answer = std::move(answer)](std::shared_ptr<Socket> socket) {
            try {
                // The whole request is read before the first piece is sent, so the record is
                // complete even if the client stops reading the answer early.
                readRequest(*socket);
                for (const std::string& piece : answer)
                    socket->send(piece.data(), static_cast<int>(piece.size()), "test");
            } catch (const SocketException&) {
                _closedEarly = true;
            }
            // Closing marks the end of the answer, since the canned texts carry no Content-Length.
            socket->close();
        });
    }

    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "127.0.0.1:" + std::to_string(_acceptor.port()) + path;
    }
    std::string hostHeader() const {
        return "Host: 127.0.0.1:" + std::to_string(_acceptor.port()) + "\r\n";
    }

    // Both wait for the server thread.
    const std::string& request() {
        _acceptor.join();
        return _request;
    }
    bool closedEarly() {
        _acceptor.join();
        return _closedEarly;
    }

private:
    // Reads until the header's end and the announced body have arrived. Both searches start from
    // the beginning after each read, because "\r\n\r\n" or the length line may be split between
    // two reads. An exception from recvSome is the one other way out of the loop.
    void readRequest(Socket& socket) {
        char buffer[1024];
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        // The 4 is the length of "\r\n\r\n". With Content-Length: 7 the loop goes on until
        // headerEnd + 11 bytes are there.
        while (headerEnd == std::string::npos || _request.size() < headerEnd + 4 + wanted) {
            _request.append(buffer, socket.recvSome(buffer, sizeof(buffer)));
            headerEnd = _request.find("\r\n\r\n");
            const size_t length = _request.find("Content-Length: ");
            // A match behind the header's end belongs to the body and must not set the length. The
            // 16 below skips "Content-Length: ", and stoul stops at the carriage return.
            if (headerEnd != std::string::npos && length != std::string::npos && length < headerEnd)
                wanted = std::stoul(_request.substr(length + 16));
        }
    }

    LoopbackAcceptor _acceptor;
    // Written by the server thread without a lock; request() and closedEarly() read these two
    // after the join.
    std::string _request;
    bool _closedEarly = false;
};

// Builds the exact bytes expected, so header order and spelling count. contentLength brings its
// own line end; the last "\r\n" is the empty line that closes the header.
std::string requestText(const std::string& method,
                        const std::string& path,
                        const std::string& hostHeader,
                        const std::string& contentLength = "") {
    return method + " " + path + " HTTP/1.1\r\n" + hostHeader +
        "Connection: Close\r\nUser-Agent: telvodb http client\r\n" + contentLength + "\r\n";
}

TEST(HttpClientTest, GetSendsThePathAndReadsTheWholeAnswer) {
    // The body is cut between two sends, so a client that stopped after its first read could miss
    // "second".
    LoopbackHttpServer server(
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-B:  two\r\n\r\nfirst ", "second"});
    HttpClient::Result result;
    EXPECT_EQ(200, HttpClient().get(server.url("http://", "/x?y=1"), &result));
    EXPECT_EQ(requestText("GET", "/x?y=1", server.hostHeader()), server.request());
    EXPECT_EQ(200, result.getCode());
    const std::map<std::string, std::string> headers = {{"Content-Type", "text/plain"},
                                                        {"X-B", "two"}};
    EXPECT_EQ(headers, result.getHeaders());
    EXPECT_EQ("first second", result.getBody());
}

TEST(HttpClientTest, RequestTexts) {
    struct Case {
        std::string method;  // "GET" or "POST"
        std::string path;    // as written in the URL
        std::string body;
        std::string sentPath;
        std::string contentLength;
    };
    // An empty path is expected to go out as "/". An empty POST body still announces length 0. The
    // explicit 9 keeps the NUL inside "cut\0after", of which the 3 bytes before it are expected on
    // the wire.
    const Case cases[] = {
        {"GET", "", "", "/", ""},
        {"GET", "/", "", "/", ""},
        {"POST", "/p", "", "/p", "Content-Length: 0\r\n"},
        {"POST", "/p/q", "a=1&b=2", "/p/q", "Content-Length: 7\r\n"},
        {"POST", "", std::string("cut\0after", 9), "/", "Content-Length: 3\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        LoopbackHttpServer server({"HTTP/1.0 404 Not Found\r\n\r\n"});
        HttpClient client;
        const std::string url = server.url("http://", c.path);
        // A 404 is an ordinary return value here, not an error.
        EXPECT_EQ(404, c.method == "GET" ? client.get(url) : client.post(url, c.body));
        // Without a NUL find gives npos, and substr keeps the whole body.
        const std::string sentBody = c.body.substr(0, c.body.find('\0'));
        EXPECT_EQ(requestText(c.method, c.sentPath, server.hostHeader(), c.contentLength) +
                      sentBody,
                  server.request());
    }
}

TEST(HttpClientTest, ANulByteCutsTheReadThatCarriesIt) {
    // 24 counts the 19 bytes of status line and empty line plus the 5 of "ab\0cd"; without it the
    // string would end at the NUL.
    LoopbackHttpServer server({std::string("HTTP/1.1 200 OK\r\n\r\nab\0cd", 24)});
    HttpClient::Result result;
    EXPECT_EQ(200, HttpClient().get(server.url("http://", "/"), &result));
    EXPECT_EQ("ab", result.getBody());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nab", result.getEntireResponse());
}

// The version token is read into a 32-byte field: a longer first token is
// not a status line (an internal assertion), and nothing is written past the
// field.
TEST(HttpClientTest, StatusLines) {
    struct Case {
        std::string firstLine;
        int code;  // -2: refused as no status line
    };
    // 31 characters and the terminating NUL just fill the 32-byte field; 32 characters are one too
    // many. The row of 200 nines checks that digits in an overlong first token are not taken for
    // the code. The last case allows a tab as separator and ignores what follows the digits.
    const Case cases[] = {
        {"HTTP/1.1 201 Created", 201},
        {std::string(31, 'V') + " 202", 202},
        {std::string(32, 'V') + " 203", -2},
        {std::string(200, 'V') + " 204", -2},
        {std::string(200, '9') + " 204", -2},
        {"HTTP/1.1 99999999999999999999", -2},
        {"HTTP/1.1", -2},
        {"HTTP/1.1 OK", -2},
        {"HTTP/1.1\t205x", 205},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        LoopbackHttpServer server({c.firstLine + "\r\n\r\nbody"});
        if (c.code == -2) {
            try {
                HttpClient().get(server.url("http://", "/"));
                ADD_FAILURE() << "read as a status line";
            } catch (const SocketException&) {
                ADD_FAILURE() << "socket error";
            } catch (const UserException&) {
                ADD_FAILURE() << "user error";
            } catch (const AssertionException& e) {
                EXPECT_EQ(0, e.getCode());
            }
        } else {
            EXPECT_EQ(c.code, HttpClient().get(server.url("http://", "/")));
        }
        // Called for its join: the server thread has finished with the server's members before
        // they are destroyed.
        server.request();
    }
}

TEST(HttpClientTest, SecureUrlsAreRefusedAfterConnecting) {
    LoopbackHttpServer server({"HTTP/1.1 200 OK\r\n\r\n"});
    try {
        HttpClient().get(server.url("https://", "/"));
        ADD_FAILURE() << "no error";
    } catch (const UserException& e) {
        EXPECT_EQ(15862, e.getCode());
        EXPECT_EQ(std::string("no ssl support"), e.what());
    }
    // The refusal is expected after the connection is made but before any byte is sent, so the
    // server's read fails and its record stays empty.
    EXPECT_TRUE(server.closedEarly());
    EXPECT_EQ("", server.request());
}

TEST(HttpClientTest, BadSchemesAndUnreachableServers) {
    // The scheme is expected in lower case and cannot be left out.
    for (const char* url : {"ftp://127.0.0.1/", "127.0.0.1:80/", "HTTP://127.0.0.1/", ""}) {
        SCOPED_TRACE(url);
        try {
            HttpClient().get(url);
            ADD_FAILURE() << "no error";
        } catch (const UserException& e) {
            EXPECT_EQ(10271, e.getCode());
            EXPECT_EQ(std::string("invalid url"), e.what());
        }
    }

    const RefusingLoopbackPort refusing;
    const std::string refused = "http://" + refusing.hostText() + "/";
    EXPECT_EQ(-1, HttpClient().get(refused));
    EXPECT_EQ(-1, HttpClient().post(refused, "x"));
    // A port text that cannot be dialed is expected to count as a failed connection, not as an
    // invalid url.
    for (const char* port : {"0", "70000", "12x", "-5", ""})
        EXPECT_EQ(-1, HttpClient().get(std::string("http://127.0.0.1:") + port + "/"));
}

}  // namespace
}  // namespace telvo
