// HttpClient: one plain HTTP/1.1 GET or POST over a new connection. The
// answer is read until the server closes the connection; the status code is
// returned and, when the caller passes a Result, the answer is split into
// headers and body. "https://" addresses are recognised and refused (user
// assertion 15862) once the connection is made; any other scheme is user
// assertion 10271.
//
// A client holds no state between requests; separate clients may be used
// from separate threads.
#pragma once

#include <map>
#include <string>

namespace telvo {

class HttpClient {
public:
    // One answer: the status code, everything received and its split.
    class Result {
    public:
        Result() = default;

        // Stores the code and the text, then splits the text: header lines
        // ("name: value", a trailing carriage return dropped, leading spaces
        // of the value dropped, a later name replacing an earlier one) up to
        // the first empty line; the body is what follows it. Lines without a
        // ':' (the status line among them) are skipped.
        void init(int code, const std::string& entire);

        int getCode() const {
            return _code;
        }
        const std::string& getEntireResponse() const {
            return _entireResponse;
        }
        const std::map<std::string, std::string>& getHeaders() const {
            return _headers;
        }
        const std::string& getBody() const {
            return _body;
        }

    private:
        int _code = 0;
        std::string _entireResponse;
        std::map<std::string, std::string> _headers;
        std::string _body;
    };

    // The status code of the answer, or -1 when no connection could be made.
    int get(const std::string& url, Result* result = nullptr);
    // As get, sending the body (up to its first NUL byte) with its
    // Content-Length.
    int post(const std::string& url, const std::string& body, Result* result = nullptr);

private:
    // body is null for a request without one.
    int go(const char* command, std::string url, const char* body, Result* result);
};

}  // namespace telvo
