#include "telvo/util/net/httpclient.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace telvo {
namespace {

TEST(HttpClientResultTest, SplitsHeadersAndBody) {
    struct Case {
        std::string entire;
        std::map<std::string, std::string> headers;
        std::string body;
    };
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
        result.init(201, c.entire);
        EXPECT_EQ(201, result.getCode());
        EXPECT_EQ(c.entire, result.getEntireResponse());
        EXPECT_EQ(c.headers, result.getHeaders());
        EXPECT_EQ(c.body, result.getBody());
    }
}

}  // namespace
}  // namespace telvo
