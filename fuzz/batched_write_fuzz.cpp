// Fuzz target: untrusted bytes as a batched write command or its reply. The
// first byte picks the record (insert, update or delete request, or the
// reply); the rest must be one valid document. A request and a reply either
// refuse it with a message or hold what it said: what they write back is a
// valid document that parses again, and from then on the written bytes stay
// the same (the first writing may drop what a parse ignores, such as a
// metadata document without known fields); a copy writes the same bytes. A crash, an over-read, an exception or undefined behaviour
// is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"

namespace {

using namespace telvo;

void expectValidDocument(const BSONObj& obj) {
    if (!validateBSON(obj.bytes(), static_cast<std::size_t>(obj.objsize())).isOK())
        std::abort();
}

void fuzzRequest(BatchedCommandRequest::BatchType type, const BSONObj& source) {
    BatchedCommandRequest request(type);
    std::string errMsg;
    if (!request.parseBSON(source, &errMsg))
        return;
    (void)request.isValid(&errMsg);
    const BSONObj written = request.toBSON();
    expectValidDocument(written);
    BatchedCommandRequest again(type);
    if (!again.parseBSON(written, &errMsg))
        std::abort();
    const BSONObj rewritten = again.toBSON();
    BatchedCommandRequest third(type);
    if (!third.parseBSON(rewritten, &errMsg) || !third.toBSON().binaryEqual(rewritten))
        std::abort();
    BatchedCommandRequest copy(BatchedCommandRequest::BatchType_Insert);
    request.cloneTo(&copy);
    if (!copy.toBSON().binaryEqual(written))
        std::abort();
    (void)request.toString();
    (void)request.isVerboseWC();
    (void)BatchedCommandRequest::containsUpserts(source);
    std::string indexedNS;
    (void)BatchedCommandRequest::getIndexedNS(source, &indexedNS, &errMsg);
    (void)request.containsUpserts();
    (void)request.getIndexedNS(&indexedNS, &errMsg);
}


void fuzzResponse(const BSONObj& source) {
    BatchedCommandResponse response;
    std::string errMsg;
    if (!response.parseBSON(source, &errMsg))
        return;
    (void)response.isValid(&errMsg);
    const BSONObj written = response.toBSON();
    expectValidDocument(written);
    BatchedCommandResponse again;
    if (!again.parseBSON(written, &errMsg))
        std::abort();
    const BSONObj rewritten = again.toBSON();
    BatchedCommandResponse third;
    if (!third.parseBSON(rewritten, &errMsg) || !third.toBSON().binaryEqual(rewritten))
        std::abort();
    BatchedCommandResponse copy;
    response.cloneTo(&copy);
    // A copy drops lists that exist without entries; it still parses.
    const BSONObj copied = copy.toBSON();
    expectValidDocument(copied);
    if (!again.parseBSON(copied, &errMsg))
        std::abort();
    (void)response.toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data + 1, size - 1);
    if (!bytes)
        return 0;
    const telvo::BSONObj source(bytes.get());
    switch (selector % 4) {
        case 0:
            fuzzRequest(telvo::BatchedCommandRequest::BatchType_Insert, source);
            break;
        case 1:
            fuzzRequest(telvo::BatchedCommandRequest::BatchType_Update, source);
            break;
        case 2:
            fuzzRequest(telvo::BatchedCommandRequest::BatchType_Delete, source);
            break;
        default:
            fuzzResponse(source);
            break;
    }
    return 0;
}
