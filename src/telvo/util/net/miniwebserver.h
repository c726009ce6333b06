// MiniWebServer: the base of a small HTTP/1.0 server. It is a Listener that
// reads one request per accepted connection (at most 4095 bytes), hands it
// to the subclass's doRequest, writes the answer with a fixed set of headers
// (the server always writes the content length itself) and closes the
// connection. Each accepted connection is served on a thread of its own, so
// that a client slow to send its request holds up no other; doRequest may
// therefore run on several threads at once.
//
// The static functions read a request text for handlers; they keep no state
// and are safe from any thread. Their request arguments are NUL-terminated
// texts and are read only up to the first zero byte.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/listen.h"

namespace telvo {

class MiniWebServer : public Listener {
public:
    // A listener on that address and port that does not log each accepted
    // connection.
    MiniWebServer(const std::string& name, const std::string& ip, int port);
    // Waits for the connections still being served (waitForServingThreads).
    ~MiniWebServer() override;

    // Serves the connection on a thread of its own (serveConnection). When
    // no thread can be started the connection is closed unanswered.
    void accepted(std::shared_ptr<Socket> socket, long long connectionId) override;
    using Listener::accepted;

    // Waits until every connection accepted so far has been served. A
    // subclass whose doRequest uses its own members calls it first in its
    // destructor, before those members go.
    void waitForServingThreads();

    // Serves one request on the socket, on the calling thread: reads it
    // (8-second time-outs), calls doRequest, writes the answer and closes the
    // socket. A peer that closes or times out while sending gets no answer.
    // A request whose Content-Length is not a number (a negative one, say)
    // is answered 400 without waiting for a body; so is a request whose
    // handler throws a user error FailedToParse (malformed URL text): the
    // body is "error loading page: <what>". A handler that throws anything
    // else is answered 500 with "error loading page: <what>" (or "unknown
    // error loading page"); a handler header that starts with
    // "Content-Length" fails verify and nothing is answered.
    void serveConnection(std::shared_ptr<Socket> socket);

    // Handles one request. request is the whole NUL-terminated request text
    // as received, path its target; responseMsg starts empty, responseCode at
    // 599 and headers (extra header lines without line ends) empty.
    virtual void doRequest(const char* request, const std::string& path, std::string& responseMsg,
                           int& responseCode, std::vector<std::string>& headers, const SockAddr& from) = 0;

    // The text after the first "\r\n\r\n", or null when there is none.
    static const char* bodyStart(const char* request);

    // Whether the request is complete: its header block has ended and, when
    // it holds "Content-Length:" followed by a number, the body has exactly
    // that many bytes. A declared length that is not a number (after white
    // space, no digit) ends the request with its header block.
    static bool fullReceive(const char* request);

    // Whether the request holds "Content-Length:" not followed (after white
    // space) by a decimal digit.
    static bool hasMalformedContentLength(const char* request);

    // The target of the request line; "/" when there is none or it is longer
    // than 255 bytes.
    static std::string requestTarget(const char* request);

    // The text before the first space; "GET" when there is no space.
    static std::string requestMethod(const char* request);

    // The value of the first header line with exactly that name (case
    // included); empty when there is none.
    static std::string headerValue(const char* request, const std::string& name);

    // "+" becomes a space and "%" with two hexadecimal digits the byte they
    // name. A "%" not followed by two hexadecimal digits (the end of the text
    // included) is a user error (FailedToParse).
    static std::string decodeUrlText(StringData text);

    // Replaces params with the decoded name=value pieces of the query (cut at
    // each "&") as text fields in order, duplicates kept; a piece without "="
    // is skipped and an empty query leaves params unchanged. A decoding
    // failure, or a name that decodes to a text with a zero byte (a user
    // error, FailedToParse), leaves params unchanged.
    static void queryParameters(BSONObj& params, StringData query);

private:
    struct ServingThread {
        platform::Thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set when its connection is served
    };
    std::mutex _servingMutex;
    std::vector<ServingThread> _serving;
};

}  // namespace telvo
