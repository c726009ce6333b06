// The parameter commands: getParameter reports, and setParameter changes,
// every registered server parameter and three settings they know by name
// (journalCommitInterval, traceExceptions, replMonitorMaxFailedChecks).
// This unit also registers the "sslMode" parameter, which cannot change at
// run time in a build without SSL.
//
// Every setting handled by name checks the type and range of its new value
// and answers BadValue for one it refuses, leaving the setting unchanged.
#include <cmath>
#include <limits>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/replica_set_monitor_settings.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/ssl_options.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

constexpr int kMinJournalCommitIntervalMs = 2;
constexpr int kMaxJournalCommitIntervalMs = 499;

void appendParameterNames(std::ostream& help) {
    help << "supported:\n";
    for (const auto& [name, parameter] : ServerParameterSet::getGlobal()->getMap())
        help << "  " << name << "\n";
}

class CmdGet final : public ClusterActionCommand {
public:
    CmdGet() : ClusterActionCommand("getParameter", ActionType::getParameter, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "get administrative option(s)\nexample:\n"
             << "{ getParameter:1, notablescan:1 }\n";
        appendParameterNames(help);
        help << "{ getParameter:'*' } to get everything\n";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement first = cmdObj.firstElement();
        const bool all = first.type() == String && first.valuestr()[0] == '*';
        const auto asked = [&](StringData name) { return all || cmdObj.hasFieldNamed(name); };
        const int before = result.snapshotView().objsize();

        if (isJournalEnabled() && asked("journalCommitInterval") && !isTelvos())
            result.append("journalCommitInterval", static_cast<int>(getJournalCommitInterval()));
        if (asked("traceExceptions"))
            result.append("traceExceptions", traceExceptions.load());
        if (asked("replMonitorMaxFailedChecks"))
            result.append("replMonitorMaxFailedChecks", replMonitorMaxFailedChecks.load());
        for (const auto& [name, parameter] : ServerParameterSet::getGlobal()->getMap()) {
            if (asked(name))
                parameter->append(result, name);
        }

        if (result.snapshotView().objsize() == before) {
            errmsg = "no option found to get";
            return false;
        }
        return true;
    }
} cmdGet;

// A whole number of milliseconds in [2, 499], from a double (truncated),
// a 32-bit or a 64-bit integer.
StatusWith<int> journalCommitIntervalFrom(const BSONElement& e) {
    if (!e.isNumber())
        return StatusWith<int>(ErrorCode::BadValue, "journalCommitInterval must be a number");
    const double value = e.numberDouble();
    if (!(value >= kMinJournalCommitIntervalMs && value < kMaxJournalCommitIntervalMs + 1))
        return StatusWith<int>(ErrorCode::BadValue,
                               "journalCommitInterval must be between 2 and 499 milliseconds, found " +
                                   e.toString(false));
    return StatusWith<int>(static_cast<int>(value));
}

// A whole number that fits a 32-bit integer.
StatusWith<int> failedChecksLimitFrom(const BSONElement& e) {
    if (!e.isNumber())
        return StatusWith<int>(ErrorCode::BadValue, "replMonitorMaxFailedChecks must be a number");
    const double value = e.numberDouble();
    if (std::trunc(value) != value || value < 0 || value > std::numeric_limits<int>::max())
        return StatusWith<int>(ErrorCode::BadValue,
                               "replMonitorMaxFailedChecks must be a whole number between 0 and 2147483647, found " +
                                   e.toString(false));
    return StatusWith<int>(static_cast<int>(value));
}

class CmdSet final : public ClusterActionCommand {
public:
    CmdSet() : ClusterActionCommand("setParameter", ActionType::setParameter, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "set administrative option(s)\n"
             << "{ setParameter:1, <param>:<value> }\n";
        appendParameterNames(help);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        int numSet = 0;
        const auto refuse = [&](const Status& status) {
            errmsg = status.reason();
            result.append("code", static_cast<int>(status.code()));
            return false;
        };

        const BSONElement journalCommitInterval = cmdObj.getField("journalCommitInterval");
        if (!journalCommitInterval.eoo()) {
            if (isTelvos()) {
                errmsg = "cannot set journalCommitInterval on a telvos";
                return false;
            }
            if (!isJournalEnabled()) {
                errmsg = "journaling is off";
                return false;
            }
            const StatusWith<int> ms = journalCommitIntervalFrom(journalCommitInterval);
            if (!ms.isOK())
                return refuse(ms.getStatus());
            setJournalCommitInterval(static_cast<unsigned>(ms.getValue()));
            log() << "setParameter journalCommitInterval=" << ms.getValue();
            ++numSet;
        }

        const BSONElement trace = cmdObj.getField("traceExceptions");
        if (!trace.eoo()) {
            if (trace.type() != Bool)
                return refuse(Status(ErrorCode::BadValue, "traceExceptions must be a boolean"));
            if (numSet == 0)
                result.append("was", traceExceptions.load());
            traceExceptions.store(trace.boolean());
            ++numSet;
        }

        const BSONElement failedChecks = cmdObj.getField("replMonitorMaxFailedChecks");
        if (!failedChecks.eoo()) {
            const StatusWith<int> limit = failedChecksLimitFrom(failedChecks);
            if (!limit.isOK())
                return refuse(limit.getStatus());
            if (numSet == 0)
                result.append("was", replMonitorMaxFailedChecks.load());
            replMonitorMaxFailedChecks.store(limit.getValue());
            ++numSet;
        }

        const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
        BSONObjIterator it(cmdObj);
        if (it.hasMore())
            it.next();
        while (it.hasMore()) {
            const BSONElement e = it.next();
            const auto found = parameters.find(e.fieldName());
            if (found == parameters.end())
                continue;
            ServerParameter* const parameter = found->second;
            if (!parameter->allowedToChangeAtRuntime()) {
                errmsg = std::string("not allowed to change [") + e.fieldName() + "] at runtime";
                return false;
            }
            if (numSet == 0)
                parameter->append(result, "was");
            const Status status = parameter->set(e);
            if (!status.isOK())
                return refuse(status);
            ++numSet;
        }

        if (numSet == 0) {
            errmsg = "no option found to set, use help:true to see options ";
            return false;
        }
        return true;
    }
} cmdSet;

const char* sslModeText(int mode) {
    static const char* const names[] = {"disabled", "allowSSL", "preferSSL", "requireSSL"};
    return mode >= 0 && mode < 4 ? names[mode] : "undefined";
}

// The SSL mode: shown, never changed at run time in a build without SSL.
class SSLModeSetting final : public ServerParameter {
public:
    SSLModeSetting() : ServerParameter(ServerParameterSet::getGlobal(), "sslMode") {}
    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, sslModeText(sslGlobalParams.sslMode.load()));
    }
    Status set(const BSONElement& newValueElement) override {
        if (newValueElement.type() != String)
            return Status(ErrorCode::BadValue,
                          "Invalid value for sslMode via setParameter command: " + newValueElement.toString());
        return setFromString(newValueElement.str());
    }
    Status setFromString(const std::string&) override {
        return Status(ErrorCode::IllegalOperation, "Unable to set sslMode, SSL support is not compiled into server");
    }
} sslModeSetting;

}  // namespace
}  // namespace telvo
