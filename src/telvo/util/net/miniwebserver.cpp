/*
 * Serves HTTP requests, one thread per accepted connection: it reads until the request is complete
 * or the buffer is full, passes it to doRequest, sends one HTTP/1.0 answer and closes. The list of
 * serving threads is shared between accepted and waitForServingThreads under _servingMutex. The
 * parsing helpers work on zero-terminated text and keep no state between calls. Errors thrown
 * while a request is handled become 400 or 500 answers.
 */
#include "telvo/util/net/miniwebserver.h"

#include <pcrecpp.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <system_error>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

namespace {

constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr std::size_t kMaxTargetBytes = 255;
// One byte is kept for the terminating zero, so at most 4095 bytes of a request are read.
constexpr int kRequestBufferBytes = 4096;
constexpr double kSocketTimeoutSecs = 8;

}  // namespace

MiniWebServer::MiniWebServer(const std::string& name, const std::string& ip, int port)
    : Listener(name, ip, port, false) {}

// The serving threads use this object, so its destruction must wait for them.
MiniWebServer::~MiniWebServer() {
    waitForServingThreads();
}

void MiniWebServer::accepted(std::shared_ptr<Socket> socket, long long /*connectionId*/) {
    std::lock_guard<std::mutex> lk(_servingMutex);
    // Threads whose connection is done are joined here, so that the list
    // holds only the connections still being served.
    std::erase_if(_serving, [](ServingThread& serving) {
        // A thread sets done as its last step, so joining it here hardly waits; threads still
        // serving are kept.
        if (!serving.done->load())
            return false;
        serving.thread.join();
        return true;
    });
    // The flag is shared by the thread and its list entry, so it stays valid when the vector moves
    // its entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda holds its own copy of the socket pointer, which keeps the socket alive after
        // this function returns.
        _serving.push_back({platform::startThread([this, socket, done] {
                                serveConnection(socket);
                                done->store(true);
                            }),
                            done});
    } catch (const std::system_error& e) {
        // Failing to start a thread costs this one client its connection; the listener goes on
        // accepting.
        warning() << "cannot start a thread to serve an http client: " << e.what();
        socket->close();
    }
}

void MiniWebServer::waitForServingThreads() {
    std::vector<ServingThread> serving;
    {
        std::lock_guard<std::mutex> lk(_servingMutex);
        // The list is taken over under the lock but joined outside it, so a slow client does not
        // block accepted. A second call finds an empty list and returns at once.
        serving.swap(_serving);
    }
    for (ServingThread& one : serving)
        one.thread.join();
}

void MiniWebServer::serveConnection(std::shared_ptr<Socket> socket) {
    socket->setTimeout(kSocketTimeoutSecs);
    char buf[kRequestBufferBytes];
    int len = 0;
    try {
        while (true) {
            // Starts at 4095 and reaches 0 when the buffer is full; the request is then handled as
            // far as it was read.
            const int room = kRequestBufferBytes - 1 - len;
            if (room <= 0)
                break;
            int received;
            try {
                received = socket->recvSome(buf + len, room);
            } catch (const SocketException&) {
                socket->close();
                return;
            }
            len += received;
            buf[len] = '\0';
            // Tested after every read because a request may arrive in any number of pieces.
            if (fullReceive(buf))
                break;
        }
    } catch (const SocketException& e) {
        LOG(1) << "couldn't recv data via http client: " << e.toString();
        return;
    }
    buf[len] = '\0';

    std::string responseMsg;
    // This goes out as the status if doRequest returns without setting one.
    int responseCode = 599;
    std::vector<std::string> headers;
    try {
        // fullReceive stops reading at a length that is not a number, and this check turns such a
        // request into a 400 answer.
        uassert(ErrorCode::FailedToParse, "the Content-Length of the request is not a length",
                !hasMalformedContentLength(buf));
        doRequest(buf, requestTarget(buf), responseMsg, responseCode, headers, socket->remoteAddr());
    } catch (const UserException& e) {
        // A request the server cannot read, such as malformed URL text, is
        // the client's error.
        responseCode = e.getCode() == ErrorCode::FailedToParse ? 400 : 500;
        // Replaces whatever part of a page doRequest had written before it threw.
        responseMsg = "error loading page: ";
        responseMsg += e.what();
    } catch (const std::exception& e) {
        responseCode = 500;
        responseMsg = "error loading page: ";
        responseMsg += e.what();
    } catch (...) {
        responseCode = 500;
        responseMsg = "unknown error loading page";
    }

    std::string answer = "HTTP/1.0 " + std::to_string(responseCode);
    if (responseCode == 200)
        answer += " OK";
    answer += "\r\n";
    // The default type is added just when doRequest gave no headers at all, so a handler that sets
    // any header must also set its own Content-Type.
    if (headers.empty()) {
        answer += "Content-Type: text/html\r\n";
    } else {
        for (auto i = headers.begin(); i != headers.end(); ++i) {
            // strncmp gives 0 for a match, so this fails if a handler supplies Content-Length
            // itself; the length is always computed below from the final message.
            verify(strncmp("Content-Length", i->c_str(), 14));
            answer += *i;
            answer += "\r\n";
        }
    }
    answer += "Connection: close\r\n";
    answer += "Content-Length: " + std::to_string(responseMsg.size()) + "\r\n";
    answer += "\r\n";
    answer += responseMsg;

    try {
        socket->send(answer.data(), static_cast<int>(answer.size()), "http response");
        socket->close();
    } catch (const SocketException& e) {
        LOG(1) << "couldn't send data to http client: " << e.toString();
    }
}

// Null means that the blank line has not arrived yet. A request with an empty body gives a pointer
// to the terminating zero instead.
const char* MiniWebServer::bodyStart(const char* request) {
    const char* headerEnd = std::strstr(request, kHeaderEnd);
    return headerEnd ? headerEnd + std::strlen(kHeaderEnd) : nullptr;
}

namespace {

// The text after "Content-Length:" and the white space after it, or null
// when the request has no such header.
const char* declaredLengthText(const char* request) {
    const char* lengthHeader = std::strstr(request, "Content-Length:");
    if (lengthHeader == nullptr)
        return nullptr;
    const char* digits = lengthHeader + std::strlen("Content-Length:");
    while (*digits == ' ' || *digits == '\t' || *digits == '\r' || *digits == '\n' || *digits == '\v' ||
           *digits == '\f')
        ++digits;
    return digits;
}

}  // namespace

bool MiniWebServer::hasMalformedContentLength(const char* request) {
    const char* digits = declaredLengthText(request);
    // Looks at the first character alone: "-5" and an empty value are malformed, while "12x"
    // counts as 12.
    return digits != nullptr && !(*digits >= '0' && *digits <= '9');
}

bool MiniWebServer::fullReceive(const char* request) {
    const char* body = bodyStart(request);
    if (body == nullptr)
        return false;
    const char* digits = declaredLengthText(request);
    // No more bytes can make a request whose declared length is not a
    // number any better.
    if (digits == nullptr || hasMalformedContentLength(request))
        return true;
    // The declared length is compared digit by digit against the received
    // body length, so a declared length of any size is read without overflow.
    const std::size_t received = std::strlen(body);
    std::size_t declared = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        // With 5 bytes received, a declared 99999 stops after its first digit, since 9 is already
        // too large. The value is never multiplied while above received, so it cannot overflow.
        if (declared > received)
            return false;
        declared = declared * 10 + static_cast<std::size_t>(*digits - '0');
    }
    return declared == received;
}

std::string MiniWebServer::requestTarget(const char* request) {
    // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1". Without a version after it, the target
    // ends at the line break.
    const char* start = std::strchr(request, ' ');
    if (start == nullptr)
        return "/";
    ++start;
    const char* end = std::strchr(start, ' ');
    if (end == nullptr)
        end = std::strchr(start, '\r');
    if (end == nullptr)
        end = std::strchr(start, '\n');
    // A target with no end, or one longer than 255 bytes, is replaced by the root page.
    if (end == nullptr || static_cast<std::size_t>(end - start) > kMaxTargetBytes)
        return "/";
    return std::string(start, end);
}

std::string MiniWebServer::requestMethod(const char* request) {
    const char* space = std::strchr(request, ' ');
    if (space == nullptr)
        return "GET";
    return std::string(request, space);
}

std::string MiniWebServer::headerValue(const char* request, const std::string& name) {
    // Skips the request line, so the search begins with the first header.
    const char* headers = std::strchr(request, '\n');
    if (headers == nullptr)
        return std::string();
    // Compiled once, on first use, and shared by the serving threads. The shortest-match value
    // stops before the optional carriage return, which keeps it out of the result.
    static const pcrecpp::RE headerLine("([\\w\\-]+): (.*?)\r?\n");
    pcrecpp::StringPiece input(headers + 1);
    std::string foundName;
    std::string foundValue;
    // Each match moves input past the line it found. The name must match in letter case too, and
    // the first such header wins.
    while (headerLine.FindAndConsume(&input, &foundName, &foundValue)) {
        if (foundName == name)
            return foundValue;
    }
    return std::string();
}

std::string MiniWebServer::decodeUrlText(StringData text) {
    std::string decoded;
    decoded.reserve(text.size());
    // "a%20b+c" becomes "a b c". In "%4" two characters remain from the percent sign on, which is
    // not more than 2, so it is refused; "%41" has three and gives "A".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%') {
            // A percent escape cut short by the end of the text is refused
            // before its digits are read: there are none to read.
            uassert(ErrorCode::FailedToParse,
                    "URL text ends inside a percent escape: \"" + text.toString() + "\"",
                    text.size() - i > 2);
            // The casts are needed because isxdigit is undefined for negative char values.
            uassert(ErrorCode::FailedToParse,
                    "URL text has a percent escape without two hexadecimal digits: \"" + text.toString() + "\"",
                    std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2])));
            decoded.push_back(fromHex(text.rawData() + i + 1));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

void MiniWebServer::queryParameters(BSONObj& params, StringData query) {
    // An empty query leaves params as it was.
    if (query.empty())
        return;
    BSONObjBuilder builder;
    std::size_t pieceStart = 0;
    while (pieceStart < query.size()) {
        std::size_t pieceEnd = query.find('&', pieceStart);
        if (pieceEnd == std::string::npos)
            pieceEnd = query.size();
        // The text is split before it is decoded, so an escaped "&" stays inside its value:
        // "a=1&b&c=x%26y" gives a as "1" and c as "x&y", and b is dropped for want of an equals
        // sign.
        const StringData piece = query.substr(pieceStart, pieceEnd - pieceStart);
        pieceStart = pieceEnd + 1;
        // The first equals sign divides the piece, so "a=b=c" has the name a and the value "b=c".
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = decodeUrlText(piece.substr(0, equals));
        // A field name ends at its first zero byte in a stored document; one
        // decoded from "%00" would cut the document's layout short.
        uassert(ErrorCode::FailedToParse, "a query parameter name holds a zero byte",
                name.find('\0') == std::string::npos);
        builder.append(name, decodeUrlText(piece.substr(equals + 1)));
    }
    // Assigned once the whole query has been read, so a refused escape or name leaves params
    // unchanged.
    params = builder.obj();
}

}  // namespace telvo
