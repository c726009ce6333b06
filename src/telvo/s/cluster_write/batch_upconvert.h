// Legacy writes as batched requests: a legacy insert, update or delete
// message, as an old client sends it, becomes batched write requests for
// the batch machinery, and a batched reply becomes the connection's
// last-error record, which the client then reads with "getLastError".
//
// The message is a client's bytes: its documents are read with DbMessage's
// checks (13066, 10304 to 10307), a message in several pieces is 13273;
// requests appended before a failure belong to the caller. One insert
// request holds at most 16 MiB of documents; a larger message is cut at
// document boundaries, and a single document above the limit is a request
// of its own.
#pragma once

#include <memory>
#include <vector>

#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"

namespace telvo {

class LastError;
class Message;

using OwnedBatchRequests = std::vector<std::unique_ptr<BatchedCommandRequest>>;

void msgToBatchRequests(const Message& msg, OwnedBatchRequests* requests);

// True when an error was recorded.
bool batchErrorToLastError(const BatchedCommandRequest& request, const BatchedCommandResponse& response,
                           LastError* error);

}  // namespace telvo
