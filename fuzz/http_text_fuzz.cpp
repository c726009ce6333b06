// Fuzz target: untrusted bytes as the text of an HTTP request or answer.
// The input, cut at its first zero byte as the server reads it, goes through
// every text function of the mini web server (completeness, body, target,
// method, a few headers, the query parameters of the part after '?' and the
// URL decoding of the target) and through the HTTP client's split of an
// answer. Nothing may crash, abort or read past the text: malformed URL text
// is a user error or a failed verify, caught here.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/net/httpclient.h"
#include "telvo/util/net/miniwebserver.h"

namespace {

using telvo::MiniWebServer;

void requireThat(bool condition) {
    if (!condition)
        std::abort();
}

void readAsRequest(const char* request) {
    const bool complete = MiniWebServer::fullReceive(request);
    const char* body = MiniWebServer::bodyStart(request);
    requireThat(!complete || body != nullptr);
    if (body != nullptr)
        requireThat(body >= request + 4 && body <= request + std::strlen(request));
    const std::string target = MiniWebServer::requestTarget(request);
    requireThat(target.size() <= 255);
    (void)MiniWebServer::requestMethod(request);
    for (const char* name : {"Host", "Content-Length", "Content-Type", "Authorization", "X-Forwarded-For"})
        (void)MiniWebServer::headerValue(request, name);

    const std::string::size_type question = target.find('?');
    try {
        (void)MiniWebServer::decodeUrlText(target);
    } catch (const telvo::AssertionException&) {
    }
    if (question != std::string::npos) {
        telvo::BSONObj params;
        try {
            MiniWebServer::queryParameters(params, target.substr(question + 1));
        } catch (const telvo::AssertionException&) {
        }
        (void)params.toString();
    }
}

}  // namespace

// Failed verifies log a line each; the run's output would fill up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy with its terminating zero, so that any read
    // past the text is caught.
    const std::unique_ptr<char[]> text(new char[size + 1]);
    if (size)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';
    readAsRequest(text.get());
    // The whole request also goes through the decoding and the query split
    // directly, so that escapes at its very end are reached.
    const telvo::StringData whole(text.get(), std::strlen(text.get()));
    try {
        (void)MiniWebServer::decodeUrlText(whole);
    } catch (const telvo::AssertionException&) {
    }
    telvo::BSONObj params;
    try {
        MiniWebServer::queryParameters(params, whole);
    } catch (const telvo::AssertionException&) {
    }

    telvo::HttpClient::Result result;
    result.init(200, std::string(reinterpret_cast<const char*>(data), size));
    requireThat(result.getBody().size() <= size);
    return 0;
}
