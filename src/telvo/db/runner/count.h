// Counting the documents of a collection that match a query, with the count
// command's "query", "skip", "limit" and "hint" fields. The count command and
// the in-process client's count call runCount on their own thread, holding at
// least the read lock of the namespace; the runner it plans may yield that
// lock between documents.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// The number of matching documents after skip and limit (0 or more); -1
// with errmsg "ns missing" when the collection does not exist; -2 with
// errmsg and errCode set when the count failed, including a runner that was
// killed (the collection dropped meanwhile) or failed before its end: a
// partial count is never answered. A runner that cannot be planned throws
// the planner's status as a UserException. The sign of "skip" is the
// caller's concern.
long long runCount(const std::string& ns, const BSONObj& cmd, std::string& errmsg, int& errCode);

// count less the command's numeric "skip" (never below 0), then capped by
// the absolute value of its numeric "limit" when that is not 0. Fields of
// other types are ignored.
long long applySkipAndLimit(long long count, const BSONObj& cmd);

}  // namespace telvo
