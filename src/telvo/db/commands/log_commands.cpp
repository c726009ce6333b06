// The log and option commands: logRotate, getLog and getCmdLineOpts. All
// three are admin-only, take no lock and keep no state.
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/process_details.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/rotate_logs.h"

namespace telvo {
namespace {

// The result of rotateLogs is the result of the command. The process details are logged after the
// rotation, so that they land in the log that follows it; when the rotation fails they are not
// logged at all.
class LogRotateCmd final : public ClusterActionCommand {
public:
    LogRotateCmd() : ClusterActionCommand("logRotate", ActionType::logRotate, {.adminOnly = true}) {}
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        const bool rotated = rotateLogs();
        if (rotated)
            logProcessDetailsAfterRotate();
        return rotated;
    }
} logRotateCmd;

// One string argument selects between two replies: '*' lists the names of the in-memory logs, and
// any other string is looked up as the name of one log, whose lines are returned.
class GetLogCmd final : public ClusterActionCommand {
public:
    GetLogCmd() : ClusterActionCommand("getLog", ActionType::getLog, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "{ getLog : '*' }  OR { getLog : 'global' }";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        // String() refuses an element of another type, so {getLog: 1} ends with code 13111 before
        // a log is looked up.
        const std::string name = cmdObj.firstElement().String();
        if (name == "*") {
            std::vector<std::string> names;
            RamLog::getNames(names);
            result.appendArrayOfStrings("names", names);
            return true;
        }
        // A lookup that creates nothing: a mistyped name must not leave a new, empty log behind
        // that '*' would then list.
        RamLog* const ramlog = RamLog::getIfExists(name);
        if (!ramlog) {
            errmsg = "no RamLog named: " + name;
            return false;
        }
        RamLog::LineIterator lines(ramlog);
        result.appendFittingNumber("totalLinesWritten", static_cast<long long>(lines.totalLinesWritten()));
        // The array is built inside result's own buffer, so nothing else may be appended to result
        // until log.done(); the total therefore goes in first.
        BSONArrayBuilder log(result.subarrayStart("log"));
        while (lines.more())
            log.append(lines.next());
        log.done();
        return true;
    }
} getLogCmd;

class CmdGetCmdLineOpts final : public ClusterActionCommand {
public:
    CmdGetCmdLineOpts() : ClusterActionCommand("getCmdLineOpts", ActionType::getCmdLineOpts, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "get argv";
    }
    // Answers from what serverGlobalParams holds, without parsing anything again: argv as an
    // array, parsed as an object.
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        result.appendArray("argv", serverGlobalParams.argv);
        result.append("parsed", serverGlobalParams.parsed);
        return true;
    }
} cmdGetCmdLineOpts;

}  // namespace
}  // namespace telvo
