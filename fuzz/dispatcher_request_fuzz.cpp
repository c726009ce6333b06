// Fuzz target: untrusted bytes as one request through the request
// dispatcher. The input is taken as the frame the receiving port hands
// over (its length field set to the input's size, as the port guarantees)
// and runs through processRequest on this thread, whose client record
// initLibrary made, over a scratch data directory made once (no journal).
// Authorization is off, so every well-formed request really runs. Refused
// requests end in an error reply or a recorded error. A query, a get-more
// and an operation code without a handler answer or record every refusal
// themselves, so any exception out of processRequest for them is a finding;
// for the other operations an assertion exception is an expected outcome.
// Anything else (a crash, a read outside the frame) is a finding. The databases are closed and the directory emptied after
// every input, so that each input starts from the same empty state.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace {

using namespace telvo;

const fuzz::ScratchDir* scratch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    scratch = new fuzz::ScratchDir("dispatcher");
    storageGlobalParams.dbpath = scratch->path().string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < static_cast<std::size_t>(kMsgHeaderSize) || size > static_cast<std::size_t>(kMaxMessageSizeBytes))
        return 0;
    // An exact-size heap frame owned by the message, so that any read past
    // it is caught.
    char* frame = static_cast<char*>(std::malloc(size));
    std::memcpy(frame, data, size);
    Message request(frame, true);
    request.header()->setLen(static_cast<int>(size));
    if (LastError* le = lastError.getAllowDisabled())
        lastError.startRequest(request.operation(), le);
    const int op = request.operation();
    const bool mayThrow = op == dbInsert || op == dbUpdate || op == dbDelete || op == dbKillCursors || op == dbMsg;
    try {
        DbResponse response;
        processRequest(request, response, HostAndPort("0.0.0.0", 0));
    } catch (const DBException& e) {
        if (!mayThrow) {
            std::fprintf(stderr, "processRequest of opcode %d threw %s\n", op, e.toString().c_str());
            std::abort();
        }
    }
    fuzz::closeDatabases(scratch->path().string());
    scratch->clear();
    return 0;
}
