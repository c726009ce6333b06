// The deprecated "text" command and the "textSearchEnabled" server parameter.
//
// FTSCommand is the command's body: a text search over one collection,
// turned into a $text query with a score projection and a score sort, run
// through the ordinary query machinery and answered as one reply document:
// "results" (each {score, obj}, in score order), "stats" ({nscanned,
// nscannedObjects} when the runner explains itself, n, timeMicros as a
// 64-bit integer) and, when results were cut at the reply size limit,
// "truncated": true. A runner that fails while results are read fails the
// command with its state; on every failure nothing but the error is
// answered. The first run in the process logs that the command is
// deprecated. It runs under the caller's read lock on the database, on the
// caller's thread; it keeps no state but the once-only deprecation flag.
//
// ExportedTextSearchEnabledParameter keeps old configurations loading: text
// search is always on, so setting the parameter to true only logs notices,
// and false is refused.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace fts {

class FTSCommand {
public:
    // The reply of a text search stops before a result would take it to
    // this size; the count starts at kReplyBaseSize for the rest of it.
    static constexpr int kMaxReplySize = 16 * 1024 * 1024;
    static constexpr int kReplyBaseSize = 1024 * 1024;
    // Results when the command asks for none (or for 0).
    static constexpr int kDefaultLimit = 100;

    // cmdObj is {text: <collection>, search: <string>, language, limit,
    // filter, project}. False with errmsg set: "no search specified", "Can't
    // parse filter / create query", "can't get query runner", or "text search
    // runner error: " and the runner's state. A first field that is not a
    // string is the type check's user error 13111.
    bool run(const std::string& dbname, const BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl);

private:
    bool runSearch(const std::string& ns, const std::string& search, const std::string& language, int limit,
                   const BSONObj& filter, const BSONObj& projection, std::string& errmsg,
                   BSONObjBuilder& result);
};

class ExportedTextSearchEnabledParameter : public ExportedServerParameter<bool> {
public:
    ExportedTextSearchEnabledParameter();

    // True: logs the deprecation notices and is OK. False: BadValue
    // "textSearchEnabled cannot be set to false", nothing logged.
    Status validate(const bool& potentialNewValue) override;
};

}  // namespace fts
}  // namespace telvo
