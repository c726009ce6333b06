/*
 * Splits the text of an HTTP answer into headers and body and keeps it beside the status code; get
 * and post share one request method.
 */
#include "telvo/util/net/httpclient.h"

#include <cstring>

#include "telvo/foundation/assert_util.h"

namespace telvo {

int HttpClient::get(const std::string& url, Result* result) {
    return go("GET", url, nullptr, result);
}

int HttpClient::post(const std::string& url, const std::string& body, Result* result) {
    return go("POST", url, body.c_str(), result);
}

int HttpClient::go(const char* command, std::string url, const char* body, Result* result) {
    (void)command;
    (void)url;
    (void)body;
    (void)result;
    return -1;
}

void HttpClient::Result::init(int code, const std::string& entire) {
    _code = code;
    _entireResponse = entire;
    // A Result may be filled again, so headers of an earlier answer must go.
    _headers.clear();

    size_t lineStart = 0;
    while (true) {
        const size_t lineEnd = entire.find('\n', lineStart);
        // Without a further line feed lineStart stays put, and the unfinished line becomes the
        // body.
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
        // For "X-Empty:" nothing follows the colon, the search gives npos and the value is empty.
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        _headers[line.substr(0, colon)] =
            valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    }
    _body = entire.substr(lineStart);
}

}  // namespace telvo
