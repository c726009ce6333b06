/*
 * Checks the static request-text functions on literal texts, then the server itself over loopback
 * sockets. The server tests supply pages through TestWebServer, whose handler runs on a serving
 * thread while the test plays the client. Most of them go through answerTo, which serves a single
 * connection without a listening socket; the tests of accepting use AcceptLoop instead. Since the
 * server closes the connection after its answer, a client reads until the close to get the whole
 * of it. What the serving threads recorded is looked at after they have finished.
 */
#include "telvo/util/net/miniwebserver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/platform/thread.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_exception.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

// A request whose header block has ended without a body gives an empty text, while one whose
// header block is still open gives null, so a caller can tell the two apart.
TEST(MiniWebServerTextTest, BodyStartIsAfterTheFirstEmptyLine) {
    EXPECT_STREQ("body", MiniWebServer::bodyStart("GET / HTTP/1.0\r\nA: b\r\n\r\nbody"));
    EXPECT_STREQ("", MiniWebServer::bodyStart("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(nullptr, MiniWebServer::bodyStart("GET / HTTP/1.0\r\n"));
}

// The count must match exactly: six bytes after a declared 5 are not complete. The name is matched
// with its case, so "content-length: 5" declares nothing and the request ends with its headers. A
// number too large for any integer type still counts as a length, one that the two bytes sent do
// not reach.
TEST(MiniWebServerTextTest, FullReceive) {
    const struct {
        const char* request;
        bool complete;
    } cases[] = {
        {"GET /a/b?x=1 HTTP/1.0\r\n", false},
        {"GET /a/b?x=1 HTTP/1.0\r\n\r\n", true},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nabc", false},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde", true},
        {"POST / HTTP/1.0\r\nContent-Length:5\r\n\r\nabcdef", false},
        {"POST / HTTP/1.0\r\nContent-Length:    0\r\n\r\n", true},
        {"POST / HTTP/1.0\r\ncontent-length: 5\r\n\r\nab", true},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999999\r\n\r\nab", false},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\n", false},
        // A declared length that is not a number waits for nothing more.
        {"POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\nab", true},
        {"POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.complete, MiniWebServer::fullReceive(c.request)) << c.request;
}

// The target ends at a space, a carriage return or a line feed. "GET /none" has none of these
// after the target, so it counts as having no target and gives "/".
TEST(MiniWebServerTextTest, RequestTarget) {
    // These sit on either side of the limit: the slash and 254 letters make 255 bytes, which are
    // returned whole, and one letter more gives "/" rather than a shortened target.
    const std::string target255 = "/" + std::string(254, 'a');
    const std::string target256 = "/" + std::string(255, 'a');
    const struct {
        std::string request;
        std::string target;
    } cases[] = {
        {"GET /a/b?x=1 HTTP/1.0\r\n\r\n", "/a/b?x=1"},
        {"GET /r\r\n", "/r"},
        {"GET /n\n", "/n"},
        {"GET /none", "/"},
        {"GETNOSPACE\r\n", "/"},
        {"GET " + target255 + " HTTP/1.0\r\n", target255},
        {"GET " + target256 + " HTTP/1.0\r\n", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.target, MiniWebServer::requestTarget(c.request.c_str())) << c.request;
}

TEST(MiniWebServerTextTest, RequestMethod) {
    EXPECT_EQ("POST", MiniWebServer::requestMethod("POST / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ("GET", MiniWebServer::requestMethod("NOSPACE"));
}

TEST(MiniWebServerTextTest, HeaderValueIsTheFirstExactMatch) {
    // "Host" and "host" are both present with different values, so a comparison that ignored case
    // would return "here" for both, and the repeated "X-Two" tells the first match from the last.
    const char* request = "GET / HTTP/1.0\r\nHost: here\r\nX-Two: 1\r\nX-Two: 2\r\nlower: x\nhost: other\r\n\r\n";
    EXPECT_EQ("here", MiniWebServer::headerValue(request, "Host"));
    EXPECT_EQ("1", MiniWebServer::headerValue(request, "X-Two"));
    EXPECT_EQ("x", MiniWebServer::headerValue(request, "lower"));
    EXPECT_EQ("other", MiniWebServer::headerValue(request, "host"));
    EXPECT_EQ("", MiniWebServer::headerValue(request, "Missing"));
    // The name matches but the text holds no line feed at all, so there is no complete header line
    // to take a value from.
    EXPECT_EQ("", MiniWebServer::headerValue("Host: nolinefeed", "Host"));
}

// Hexadecimal digits count in either case: "%2f" is a slash and "%3A" a colon. A sign is not a
// digit, which "a%-1b" checks, and in "%%41" the first percent sign is followed by "%4", so the
// valid escape behind it does not rescue the text.
TEST(MiniWebServerTextTest, DecodeUrlText) {
    EXPECT_EQ("A", MiniWebServer::decodeUrlText("%41"));
    EXPECT_EQ("a b", MiniWebServer::decodeUrlText("a+b"));
    EXPECT_EQ("x/y:", MiniWebServer::decodeUrlText("x%2fy%3A"));
    EXPECT_EQ("", MiniWebServer::decodeUrlText(""));
    // An escape cut short by the end of the text is a user error; the digits
    // after it would lie past the text.
    for (const char* text : {"%", "%4", "abc%", "abc%4"})
        EXPECT_THROW(MiniWebServer::decodeUrlText(StringData(text)), UserException) << text;
    // Within a longer buffer, only the text itself is read.
    EXPECT_THROW(MiniWebServer::decodeUrlText(StringData("%41", 2)), UserException);
    // So is an escape whose two characters are not both hexadecimal digits.
    for (const char* text : {"%zz", "%4g", "a%-1b", "%%41"})
        EXPECT_THROW(MiniWebServer::decodeUrlText(StringData(text)), UserException) << text;
}

TEST(MiniWebServerTextTest, QueryParameters) {
    BSONObj params;
    // The piece "c" has no "=" and adds no field, so the document goes from "b" straight to "d".
    // The values are texts, "1" and not the number 1, and binaryEqual would notice the difference.
    MiniWebServer::queryParameters(params, "a=1&b=x+y&c&d=%41");
    EXPECT_TRUE(params.binaryEqual(DOC("a" << "1" << "b" << "x y" << "d" << "A"))) << params.toString();

    // Still the document of the call before: an empty query does not clear it.
    MiniWebServer::queryParameters(params, "");
    EXPECT_TRUE(params.binaryEqual(DOC("a" << "1" << "b" << "x y" << "d" << "A")));

    // A piece is split at its first "=", so "k=2=3" has the value "2=3". An empty name is kept as
    // a field, and the empty piece after the last "&" is skipped.
    MiniWebServer::queryParameters(params, "k=1&k=2=3&=e&");
    EXPECT_TRUE(params.binaryEqual(DOC("k" << "1" << "k" << "2=3" << "" << "e"))) << params.toString();
}

// In "a=1&b=%4" the first piece is good and the second fails, so the call must not touch params
// before every piece has been decoded. "a%00b=1" decodes without error but gives a name with a
// zero byte, which is refused as well.
TEST(MiniWebServerTextTest, QueryParametersRefuseBadTextAndKeepTheDocument) {
    BSONObj params = DOC("kept" << 1);
    for (const char* query : {"a=%", "a%00b=1", "a=1&b=%4"})
        EXPECT_THROW(MiniWebServer::queryParameters(params, query), UserException) << query;
    EXPECT_TRUE(params.binaryEqual(DOC("kept" << 1)));
}

// A server whose pages come from a function set by the test; it keeps the
// request and path it was handed.
class TestWebServer : public MiniWebServer {
public:
    using Handler = std::function<void(const char* request, std::string& body, int& code,
                                       std::vector<std::string>& headers)>;

    // Port 0 leaves the choice of a port to the system, so a test that connects has to ask for the
    // bound address, as AcceptLoop does.
    explicit TestWebServer(Handler handler) : MiniWebServer("web", "127.0.0.1", 0), _handler(std::move(handler)) {}
    // Serving threads call doRequest, which uses the handler, the mutex and the two recorded
    // texts. They must be finished here, because those members are destroyed before the base class
    // destructor does its own waiting.
    ~TestWebServer() override {
        waitForServingThreads();
    }

    void doRequest(const char* request, const std::string& path, std::string& responseMsg, int& responseCode,
                   std::vector<std::string>& headers, const SockAddr&) override {
        {
            // The lock covers just the two copies and is released before the handler runs. Held
            // any longer, it would keep a second request out while the first one's handler waits
            // for it, as a test below has it do.
            std::lock_guard<std::mutex> lk(_mutex);
            lastRequest = request;
            lastPath = path;
        }
        _handler(request, responseMsg, responseCode, headers);
    }

    // Written by the serving threads; read once they are done.
    std::string lastRequest;
    std::string lastPath;

private:
    std::mutex _mutex;
    Handler _handler;
};

// Everything the peer sends until it closes the connection.
std::string readUntilClosed(Socket& socket) {
    // The loop has no other way out than the exception by which recvSome reports the end of the
    // connection. Any other socket error ends it too, and what had arrived by then is returned, so
    // a broken connection shows up as a short answer.
    std::string received;
    char buf[512];
    try {
        while (true) {
            const int n = socket.recvSome(buf, sizeof(buf));
            received.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const SocketException&) {
    }
    return received;
}

// Serves one connection on a thread of its own, sends the request parts in
// order and returns the whole answer. *failed is set when serving threw.
std::string answerTo(TestWebServer& server, const std::vector<std::string>& parts, bool* failed = nullptr) {
    LoopbackPair pair = makeLoopbackPair();
    bool threw = false;
    // The server end moves into the thread, which then hands it on to serveConnection; the lambda
    // is mutable for that second move. The server and the flag are captured by reference, which
    // holds because the thread is joined before this function returns.
    platform::Thread serving = platform::startThread([&server, &threw, socket = std::move(pair.server)]() mutable {
        try {
            server.serveConnection(std::move(socket));
        } catch (const AssertionException&) {
            // An exception cannot pass from this thread to the one that joins it, so a flag
            // carries the news.
            threw = true;
        }
    });
    for (const std::string& part : parts)
        pair.client->send(part.data(), static_cast<int>(part.size()), "test request");
    const std::string answer = readUntilClosed(*pair.client);
    // The flag is written without a lock by the serving thread, so it may be read only after this
    // join.
    serving.join();
    if (failed)
        *failed = threw;
    return answer;
}

// The server's accept loop on a thread of its own, over a listening socket
// on 127.0.0.1 at a port the system chose; stop() hangs up the listening
// sockets and waits for the loop and the connections being served.
class AcceptLoop {
public:
    // When listening fails, or binds anything but one address, the constructor returns without a
    // thread and running() stays false. Tests assert running() before they connect, as address is
    // set only on success. Declare the server before the loop, so that the loop, destroyed first,
    // stops while the server still exists.
    explicit AcceptLoop(MiniWebServer& server) : _server(server) {
        server.openListeningSockets();
        const std::vector<SockAddr> bound = server.boundAddresses();
        if (!server.setupSocketsSuccessful() || bound.size() != 1)
            return;
        address = SockAddr("127.0.0.1", static_cast<int>(bound[0].getPort()));
        _loop = platform::startThread([&server] { server.runAcceptLoop(); });
    }
    ~AcceptLoop() {
        stop();
    }
    bool running() const {
        return _loop.joinable();
    }
    // The order matters: closing the listening sockets ends the accept loop, joining it means that
    // no further connection can be accepted, and only then does the wait cover all of them. After
    // the join the thread is no longer joinable, so the destructor may call this again without
    // effect. closeAll works on a shared registry, not on this server's sockets alone.
    void stop() {
        if (!_loop.joinable())
            return;
        ListeningSockets::get()->closeAll();
        _loop.join();
        _server.waitForServingThreads();
    }

    SockAddr address;

private:
    MiniWebServer& _server;
    platform::Thread _loop;
};

TEST(MiniWebServerTest, AnswersThroughTheAcceptLoopWithTheDefaultHeaders) {
    TestWebServer server([](const char*, std::string& body, int& code, std::vector<std::string>&) {
        code = 404;
        body = "nope";
    });
    AcceptLoop loop(server);
    ASSERT_TRUE(loop.running());

    Socket client;
    ASSERT_TRUE(client.connect(loop.address));
    const std::string request = "GET /a/b?x=1 HTTP/1.0\r\n\r\n";
    client.send(request.data(), static_cast<int>(request.size()), "test request");
    const std::string answer = readUntilClosed(client);
    loop.stop();

    // Neither the reason text nor the headers come from the handler: a 404 gets no text after the
    // code, and the length 4 is that of "nope".
    EXPECT_EQ("HTTP/1.0 404\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope",
              answer);
    EXPECT_EQ("/a/b?x=1", server.lastPath);
    EXPECT_EQ(request, server.lastRequest);
}

// The expected answers show when the default Content-Type appears: a handler that adds any header,
// even an unrelated "X-Set", gets none. Headers added before an exception are still sent. Both
// error texts happen to be 26 bytes long: "error loading page: " has 20 and "broken" 6.
TEST(MiniWebServerTest, Answers) {
    const struct {
        const char* name;
        TestWebServer::Handler handler;
        std::string answer;
    } cases[] = {
        {"own header",
         [](const char*, std::string& body, int& code, std::vector<std::string>& headers) {
             code = 200;
             body = "{}";
             headers.push_back("Content-Type: application/json");
         },
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"},
        {"no code",
         [](const char*, std::string&, int&, std::vector<std::string>&) {},
         "HTTP/1.0 599\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"standard exception",
         [](const char*, std::string&, int&, std::vector<std::string>& headers) {
             headers.push_back("X-Set: before");
             throw std::runtime_error("broken");
         },
         "HTTP/1.0 500\r\nX-Set: before\r\nConnection: close\r\nContent-Length: 26\r\n\r\n"
         "error loading page: broken"},
        {"other exception",
         [](const char*, std::string&, int&, std::vector<std::string>&) { throw 7; },
         "HTTP/1.0 500\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 26\r\n\r\n"
         "unknown error loading page"},
    };
    for (const auto& c : cases) {
        TestWebServer server(c.handler);
        // The target holds a broken escape on purpose. These handlers never decode it, and the
        // answers show that the server does not do so by itself.
        EXPECT_EQ(c.answer, answerTo(server, {"GET /x?a=% HTTP/1.0\r\n\r\n"})) << c.name;
    }
}

// A request the server cannot read is the client's error: malformed URL
// text that the handler decodes, and a declared length that is not a
// number, which is answered at once without a wait for its body.
TEST(MiniWebServerTest, UnreadableRequestsAreAnswered400) {
    const auto decodingHandler = [](const char* request, std::string& body, int& code, std::vector<std::string>&) {
        BSONObj params;
        const std::string path = MiniWebServer::requestTarget(request);
        // The query starts after the question mark: in "/x?a=%" it is at index 2, so the text from
        // index 3, "a=%", is decoded.
        MiniWebServer::queryParameters(params, path.substr(path.find('?') + 1));
        code = 200;
        body = "decoded";
    };
    const struct {
        const char* request;
        std::string error;
        // Whether the handler is expected to run. The bad length is refused before doRequest, so
        // lastPath stays empty there, while the URL errors are thrown from within the handler.
        bool handled;
    } cases[] = {
        {"GET /x?a=% HTTP/1.0\r\n\r\n", "URL text ends inside a percent escape", true},
        {"GET /x?a=%zz HTTP/1.0\r\n\r\n", "URL text has a percent escape without two hexadecimal digits", true},
        {"POST /x HTTP/1.0\r\nContent-Length: -5\r\n\r\nab", "the Content-Length of the request is not a length",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        TestWebServer server(decodingHandler);
        const std::string answer = answerTo(server, {c.request});
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix. The length header after it is left out because it varies with the error text.
        EXPECT_EQ(0u, answer.rfind("HTTP/1.0 400\r\nContent-Type: text/html\r\nConnection: close\r\n", 0))
            << answer;
        EXPECT_NE(std::string::npos, answer.find("\r\n\r\nerror loading page: " + c.error)) << answer;
        EXPECT_EQ(c.handled, !server.lastPath.empty());
    }
}

// While one client holds its connection with half a request, another is
// served: the first request's handler waits for the second to be handled.
TEST(MiniWebServerTest, AClientSendingHalfARequestHoldsUpNoOther) {
    std::mutex mutex;
    std::condition_variable changed;
    bool secondHandled = false;
    bool firstSawSecond = false;
    // The request for "/half" never gets here, as its headers do not end, so the else branch
    // belongs to "/first". Waiting on the condition releases the mutex, which lets the handler of
    // "/second" in. Should "/second" be handled earlier, the predicate is already true and the
    // wait returns at once.
    TestWebServer server([&](const char* request, std::string& body, int& code, std::vector<std::string>&) {
        std::unique_lock<std::mutex> lk(mutex);
        if (MiniWebServer::requestTarget(request) == "/second") {
            secondHandled = true;
            changed.notify_all();
        } else {
            firstSawSecond = changed.wait_for(lk, unittest::kBoundedWait, [&] { return secondHandled; });
        }
        code = 200;
        body = "done";
    });
    AcceptLoop loop(server);
    ASSERT_TRUE(loop.running());
    SockAddr& address = loop.address;

    Socket half;
    ASSERT_TRUE(half.connect(address));
    const std::string partial = "GET /half HTTP/1.0\r\n";
    half.send(partial.data(), static_cast<int>(partial.size()), "test request");
    Socket first;
    ASSERT_TRUE(first.connect(address));
    const std::string firstRequest = "GET /first HTTP/1.0\r\n\r\n";
    first.send(firstRequest.data(), static_cast<int>(firstRequest.size()), "test request");
    Socket second;
    ASSERT_TRUE(second.connect(address));
    const std::string secondRequest = "GET /second HTTP/1.0\r\n\r\n";
    second.send(secondRequest.data(), static_cast<int>(secondRequest.size()), "test request");

    // The second answer is read first because the first one is sent only after "/second" has been
    // handled. Were connections served one by one, the wait in the handler would run out and
    // firstSawSecond stay false.
    EXPECT_EQ(0u, readUntilClosed(second).rfind("HTTP/1.0 200 OK\r\n", 0));
    EXPECT_EQ(0u, readUntilClosed(first).rfind("HTTP/1.0 200 OK\r\n", 0));
    // Closing the half-sent connection ends its read, so that stop() need not sit through the
    // server's receive time-out while waiting for that serving thread.
    half.close();
    loop.stop();
    std::lock_guard<std::mutex> lk(mutex);
    EXPECT_TRUE(firstSawSecond);
}

TEST(MiniWebServerTest, AContentLengthHeaderFromTheHandlerFailsVerifyAndNothingIsAnswered) {
    TestWebServer server([](const char*, std::string& body, int& code, std::vector<std::string>& headers) {
        code = 200;
        body = "x";
        headers.push_back("Content-Length: 1");
    });
    bool failed = false;
    std::string answer;
    EXPECT_TRUE(unittest::failsVerify(
        [&] {
            // The verify fails on the serving thread, where answerTo turns it into a flag.
            // Throwing again here makes the lambda itself fail, which is what failsVerify looks
            // for. The answer is assigned before the throw and so can still be checked afterwards.
            answer = answerTo(server, {"GET / HTTP/1.0\r\n\r\n"}, &failed);
            if (failed)
                throw AssertionException("rethrown from the serving thread", 0);
        },
        "strncmp(\"Content-Length\", i->c_str(), 14)"));
    EXPECT_TRUE(failed);
    EXPECT_EQ("", answer);
}

TEST(MiniWebServerTest, ARequestWithAContentLengthWaitsForItsBody) {
    TestWebServer server([](const char* request, std::string& body, int& code, std::vector<std::string>&) {
        code = 200;
        body = MiniWebServer::bodyStart(request);
    });
    // The first part holds 3 of the 5 declared bytes, so the request is not complete until "de"
    // has arrived. A server that stopped at the end of the headers would answer with a shorter
    // body.
    const std::string answer =
        answerTo(server, {"POST /form HTTP/1.0\r\nContent-Length: 5\r\n\r\nabc", "de"});
    EXPECT_EQ("abcde", server.lastRequest.substr(server.lastRequest.size() - 5));
    EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find("Content-Length: 5\r\n\r\nabcde"));
}

TEST(MiniWebServerTest, APeerThatClosesMidRequestGetsNoAnswer) {
    TestWebServer server([](const char*, std::string&, int& code, std::vector<std::string>&) { code = 200; });
    LoopbackPair pair = makeLoopbackPair();
    const std::string partial = "GET / HTTP/1.0\r\n";
    pair.client->send(partial.data(), static_cast<int>(partial.size()), "test request");
    pair.client->close();
    // Serving on the test's own thread cannot hang, because the client has already closed and the
    // read meets the end of the connection. The empty lastPath shows that doRequest was not
    // called.
    server.serveConnection(std::move(pair.server));
    EXPECT_EQ("", server.lastPath);
}

}  // namespace
}  // namespace telvo
