#include "telvo/util/net/httpclient.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

namespace {

constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
// One read of the answer; the buffer has one more byte for a terminating NUL.
constexpr int kReadSize = 4096;
// The field the version token of the status line is read into; a longer
// token is not a status line.
constexpr int kVersionFieldSize = 32;

// The port after a ':' of the URL's host: decimal digits, 1 to 65535; -1
// for anything else, which is never dialled.
int parsePortText(const std::string& text) {
    int port = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, port);
    if (error != std::errc() || last != end || text.empty() || text[0] == '-' || port < 1 ||
        port > 65535)
        return -1;
    return port;
}

// Reads "<version> <status>" at the start of the first read: the version a
// token of at most 31 characters (kVersionFieldSize with its NUL), the
// status a decimal int after white space. False when either is missing, the
// version is longer or the status does not fit an int.
bool readStatusLine(const char* text, int* status) {
    char version[kVersionFieldSize];
    int versionEnd = 0;
    if (std::sscanf(text, "%31s%n", version, &versionEnd) != 1)
        return false;
    const char* p = text + versionEnd;
    if (!std::isspace(static_cast<unsigned char>(*p)))
        return false;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    const char* digitsEnd = p;
    while (std::isdigit(static_cast<unsigned char>(*digitsEnd)))
        ++digitsEnd;
    long long value = 0;
    const auto [last, error] = std::from_chars(p, digitsEnd, value);
    if (error != std::errc() || last != digitsEnd)
        return false;
    value = negative ? -value : value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    *status = static_cast<int>(value);
    return true;
}

}  // namespace

int HttpClient::get(const std::string& url, Result* result) {
    return go("GET", url, nullptr, result);
}

int HttpClient::post(const std::string& url, const std::string& body, Result* result) {
    return go("POST", url, body.c_str(), result);
}

int HttpClient::go(const char* command, std::string url, const char* body, Result* result) {
    const std::string secureScheme = "https://";
    const std::string plainScheme = "http://";
    bool secure = false;
    if (url.compare(0, secureScheme.size(), secureScheme) == 0) {
        secure = true;
        url = url.substr(secureScheme.size());
    } else {
        uassert(10271, "invalid url", url.compare(0, plainScheme.size(), plainScheme) == 0);
        url = url.substr(plainScheme.size());
    }

    std::string host = url;
    std::string path = "/";
    const size_t slash = url.find('/');
    if (slash != std::string::npos) {
        host = url.substr(0, slash);
        path = url.substr(slash);
    }

    std::string server = host;
    int port = secure ? kDefaultHttpsPort : kDefaultHttpPort;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        server = host.substr(0, colon);
        port = parsePortText(host.substr(colon + 1));
    }

    std::string request = std::string(command) + " " + path + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Connection: Close\r\n";
    request += "User-Agent: telvodb http client\r\n";
    if (body)
        request += "Content-Length: " + std::to_string(std::strlen(body)) + "\r\n";
    request += "\r\n";
    if (body)
        request += body;

    if (port < 0)
        return -1;
    SockAddr address(server.c_str(), port);
    Socket sock(0, 0);
    if (!sock.connect(address))
        return -1;

    uassert(15862, "no ssl support", !secure);

    sock.send(request.c_str(), static_cast<int>(request.size()), "_go");

    char buffer[kReadSize + 1];
    const int got = sock.recvSome(buffer, kReadSize);
    buffer[got] = 0;
    int rc = 0;
    verify(readStatusLine(buffer, &rc));

    std::string entire;
    if (result)
        entire = buffer;
    try {
        while (true) {
            const int more = sock.recvSome(buffer, kReadSize);
            buffer[more] = 0;
            if (result)
                entire += buffer;
        }
    } catch (const SocketException&) {
        // The server closing the connection ends the answer.
    }

    if (result)
        result->init(rc, entire);
    return rc;
}

void HttpClient::Result::init(int code, const std::string& entire) {
    _code = code;
    _entireResponse = entire;
    _headers.clear();

    size_t lineStart = 0;
    while (true) {
        const size_t lineEnd = entire.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            break;
        std::string line = entire.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        _headers[line.substr(0, colon)] =
            valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    }
    _body = entire.substr(lineStart);
}

}  // namespace telvo
