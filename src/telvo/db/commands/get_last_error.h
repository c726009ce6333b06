// The answer of the getLastError command, for the command itself and for a
// command that reports a write of its own in that form.
#pragma once

#include <functional>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONObjBuilder;

// Appends to result what getLastError with the options of cmdObj answers:
// the calling client's last optime and connection id, the fields that
// appendRecord appends (it answers whether they hold an error, as
// LastError::appendSelf does), then the outcome of waiting for the write
// concern that cmdObj or the replica set's defaults ask for. appendRecord is
// not called when cmdObj names a "wOpTime". Answers false, with errmsg or
// the reply's own "errmsg" and "code", where the command fails; the caller
// adds "ok". Waits on the calling thread, under whatever locks it holds.
bool appendLastErrorReply(const BSONObj& cmdObj, const std::function<bool(BSONObjBuilder&)>& appendRecord,
                          std::string& errmsg, BSONObjBuilder& result);

}  // namespace telvo
