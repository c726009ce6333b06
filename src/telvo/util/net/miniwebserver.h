// MiniWebServer: the base of a small HTTP/1.0 server. It is a Listener that
// reads one request per accepted connection (at most 4095 bytes), hands it
// to the subclass's doRequest, writes the answer with a fixed set of headers
// (the server always writes the content length itself) and closes the
// connection. Requests are served one at a time on the listener's thread.
//
// The static functions read a request text for handlers; they keep no state
// and are safe from any thread. Their request arguments are NUL-terminated
// texts and are read only up to the first zero byte.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/net/listen.h"

namespace telvo {

class MiniWebServer : public Listener {
public:
    // A listener on that address and port that does not log each accepted
    // connection.
    MiniWebServer(const std::string& name, const std::string& ip, int port);

    // Serves one request on the socket: reads it (8-second time-outs), calls
    // doRequest, writes the answer and closes the socket. A peer that closes
    // or times out while sending gets no answer. A handler that throws is
    // answered 500 with "error loading page: <what>" (or "unknown error
    // loading page"); a handler header that starts with "Content-Length"
    // fails verify and nothing is answered.
    void accepted(std::shared_ptr<Socket> socket, long long connectionId) override;
    using Listener::accepted;

    // Handles one request. request is the whole NUL-terminated request text
    // as received, path its target; responseMsg starts empty, responseCode at
    // 599 and headers (extra header lines without line ends) empty.
    virtual void doRequest(const char* request, const std::string& path, std::string& responseMsg,
                           int& responseCode, std::vector<std::string>& headers, const SockAddr& from) = 0;

    // The text after the first "\r\n\r\n", or null when there is none.
    static const char* bodyStart(const char* request);

    // Whether the request is complete: its header block has ended and, when
    // it holds "Content-Length:", the body has exactly that many bytes.
    static bool fullReceive(const char* request);

    // The target of the request line; "/" when there is none or it is longer
    // than 255 bytes.
    static std::string requestTarget(const char* request);

    // The text before the first space; "GET" when there is no space.
    static std::string requestMethod(const char* request);

    // The value of the first header line with exactly that name (case
    // included); empty when there is none.
    static std::string headerValue(const char* request, const std::string& name);

    // "+" becomes a space and "%" with two hexadecimal digits the byte they
    // name. A "%" with fewer than two characters after it is a user error
    // (FailedToParse); one followed by a character that is not a hexadecimal
    // digit fails verify.
    static std::string decodeUrlText(StringData text);

    // Replaces params with the decoded name=value pieces of the query (cut at
    // each "&") as text fields in order, duplicates kept; a piece without "="
    // is skipped and an empty query leaves params unchanged. A decoding
    // failure, or a name that decodes to a text with a zero byte (a user
    // error, FailedToParse), leaves params unchanged.
    static void queryParameters(BSONObj& params, StringData query);
};

}  // namespace telvo
