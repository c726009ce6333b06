#include "telvo/util/net/miniwebserver.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

TEST(MiniWebServerTextTest, BodyStartIsAfterTheFirstEmptyLine) {
    EXPECT_STREQ("body", MiniWebServer::bodyStart("GET / HTTP/1.0\r\nA: b\r\n\r\nbody"));
    EXPECT_STREQ("", MiniWebServer::bodyStart("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(nullptr, MiniWebServer::bodyStart("GET / HTTP/1.0\r\n"));
}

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.complete, MiniWebServer::fullReceive(c.request)) << c.request;
}

TEST(MiniWebServerTextTest, RequestTarget) {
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
    const char* request = "GET / HTTP/1.0\r\nHost: here\r\nX-Two: 1\r\nX-Two: 2\r\nlower: x\nhost: other\r\n\r\n";
    EXPECT_EQ("here", MiniWebServer::headerValue(request, "Host"));
    EXPECT_EQ("1", MiniWebServer::headerValue(request, "X-Two"));
    EXPECT_EQ("x", MiniWebServer::headerValue(request, "lower"));
    EXPECT_EQ("other", MiniWebServer::headerValue(request, "host"));
    EXPECT_EQ("", MiniWebServer::headerValue(request, "Missing"));
    EXPECT_EQ("", MiniWebServer::headerValue("Host: nolinefeed", "Host"));
}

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
    EXPECT_THROW(MiniWebServer::decodeUrlText("%zz"), AssertionException);
}

TEST(MiniWebServerTextTest, QueryParameters) {
    BSONObj params;
    MiniWebServer::queryParameters(params, "a=1&b=x+y&c&d=%41");
    EXPECT_TRUE(params.binaryEqual(DOC("a" << "1" << "b" << "x y" << "d" << "A"))) << params.toString();

    MiniWebServer::queryParameters(params, "");
    EXPECT_TRUE(params.binaryEqual(DOC("a" << "1" << "b" << "x y" << "d" << "A")));

    MiniWebServer::queryParameters(params, "k=1&k=2=3&=e&");
    EXPECT_TRUE(params.binaryEqual(DOC("k" << "1" << "k" << "2=3" << "" << "e"))) << params.toString();
}

TEST(MiniWebServerTextTest, QueryParametersRefuseBadTextAndKeepTheDocument) {
    BSONObj params = DOC("kept" << 1);
    for (const char* query : {"a=%", "a%00b=1", "a=1&b=%4"})
        EXPECT_THROW(MiniWebServer::queryParameters(params, query), UserException) << query;
    EXPECT_TRUE(params.binaryEqual(DOC("kept" << 1)));
}

}  // namespace
}  // namespace telvo
