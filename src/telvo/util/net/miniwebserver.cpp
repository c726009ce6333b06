#include "telvo/util/net/miniwebserver.h"

#include <pcrecpp.h>

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"

namespace telvo {

namespace {

constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr std::size_t kMaxTargetBytes = 255;

}  // namespace

const char* MiniWebServer::bodyStart(const char* request) {
    const char* headerEnd = std::strstr(request, kHeaderEnd);
    return headerEnd ? headerEnd + std::strlen(kHeaderEnd) : nullptr;
}

bool MiniWebServer::fullReceive(const char* request) {
    const char* body = bodyStart(request);
    if (body == nullptr)
        return false;
    const char* lengthHeader = std::strstr(request, "Content-Length:");
    if (lengthHeader == nullptr)
        return true;
    const char* digits = lengthHeader + std::strlen("Content-Length:");
    while (*digits == ' ' || *digits == '\t' || *digits == '\r' || *digits == '\n' || *digits == '\v' ||
           *digits == '\f')
        ++digits;
    // The declared length is compared digit by digit against the received
    // body length, so a declared length of any size is read without overflow.
    const std::size_t received = std::strlen(body);
    std::size_t declared = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        if (declared > received)
            return false;
        declared = declared * 10 + static_cast<std::size_t>(*digits - '0');
    }
    return declared == received;
}

std::string MiniWebServer::requestTarget(const char* request) {
    const char* start = std::strchr(request, ' ');
    if (start == nullptr)
        return "/";
    ++start;
    const char* end = std::strchr(start, ' ');
    if (end == nullptr)
        end = std::strchr(start, '\r');
    if (end == nullptr)
        end = std::strchr(start, '\n');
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
    const char* headers = std::strchr(request, '\n');
    if (headers == nullptr)
        return std::string();
    static const pcrecpp::RE headerLine("([\\w\\-]+): (.*?)\r?\n");
    pcrecpp::StringPiece input(headers + 1);
    std::string foundName;
    std::string foundValue;
    while (headerLine.FindAndConsume(&input, &foundName, &foundValue)) {
        if (foundName == name)
            return foundValue;
    }
    return std::string();
}

std::string MiniWebServer::decodeUrlText(StringData text) {
    std::string decoded;
    decoded.reserve(text.size());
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
            decoded.push_back(fromHex(text.rawData() + i + 1));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

void MiniWebServer::queryParameters(BSONObj& params, StringData query) {
    if (query.empty())
        return;
    BSONObjBuilder builder;
    std::size_t pieceStart = 0;
    while (pieceStart < query.size()) {
        std::size_t pieceEnd = query.find('&', pieceStart);
        if (pieceEnd == std::string::npos)
            pieceEnd = query.size();
        const StringData piece = query.substr(pieceStart, pieceEnd - pieceStart);
        pieceStart = pieceEnd + 1;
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
    params = builder.obj();
}

}  // namespace telvo
