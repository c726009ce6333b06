// The last-error commands: resetError, getLastError and getPrevError. Each
// reports or clears the connection's LastError record and marks its own
// request as one that does not count as the connection's last operation.
//
// Without replication a write concern asks for nothing to wait for: the
// options are parsed and checked, and a valid concern is met at once.
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/db/commands/command_placement.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class CmdResetError final : public OpenLockFreeCommand {
public:
    CmdResetError() : OpenLockFreeCommand("resetError", false, "reseterror") {}
    void help(std::ostream& help) const override {
        help << "reset error state (used with getpreverror)";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        LastError* le = lastError.get();
        verify(le);
        le->reset();
        return true;
    }
} cmdResetError;

// The write-concern options of a getLastError request: "w" a number or a
// string, "wtimeout" a number, "j" and "fsync" booleans or numbers.
Status checkWriteConcern(const BSONObj& options) {
    const BSONElement w = options.getField("w");
    if (!w.eoo() && !w.isNumber() && w.type() != String)
        return Status(ErrorCode::BadValue, "w has to be a number or a string");
    const BSONElement wtimeout = options.getField("wtimeout");
    if (!wtimeout.eoo() && !wtimeout.isNumber())
        return Status(ErrorCode::BadValue, "wtimeout must be a number");
    for (const char* flag : {"j", "fsync"}) {
        const BSONElement e = options.getField(flag);
        if (!e.eoo() && e.type() != Bool && !e.isNumber())
            return Status(ErrorCode::BadValue, std::string(flag) + " must be a boolean or a number");
    }
    const BSONElement j = options.getField("j");
    const BSONElement fsync = options.getField("fsync");
    if (j.trueValue() && fsync.trueValue())
        return Status(ErrorCode::BadValue, "fsync and j options cannot be used together");
    return Status::OK();
}

class CmdGetLastError final : public OpenLockFreeCommand {
public:
    CmdGetLastError() : OpenLockFreeCommand("getLastError", false, "getlasterror") {}
    void help(std::ostream& help) const override {
        lastError.disableForCommand();
        help << "return error status of the last operation on this connection\n"
             << "options:\n"
             << "  { fsync:true } - fsync before returning, or wait for journal commit if running with --journal\n"
             << "  { j:true } - wait for journal commit if running with --journal\n"
             << "  { w:n } - await replication to n servers (including self) before returning\n"
             << "  { w:'majority' } - await replication to majority of set\n"
             << "  { wtimeout:m} - timeout for w in m milliseconds";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        LastError* const le = lastError.disableForCommand();
        Client& client = cc();
        client.appendLastOpTime(result);
        result.appendFittingNumber("connectionId", client.getConnectionId());

        OpTime wOpTime;
        const BSONField<OpTime> wOpTimeField("wOpTime");
        const FieldParser::FieldState wOpTimeState = FieldParser::extract(cmdObj, wOpTimeField, &wOpTime, &errmsg);
        if (wOpTimeState == FieldParser::FieldInvalid) {
            result.append("badGLE", cmdObj);
            appendCommandStatus(result, false, errmsg);
            return false;
        }
        OID wElectionId;
        const BSONField<OID> wElectionIdField("wElectionId");
        const FieldParser::FieldState electionState =
            FieldParser::extract(cmdObj, wElectionIdField, &wElectionId, &errmsg);
        if (electionState == FieldParser::FieldInvalid) {
            result.append("badGLE", cmdObj);
            appendCommandStatus(result, false, errmsg);
            return false;
        }

        bool errorOccurred = false;
        if (wOpTimeState != FieldParser::FieldSet) {
            if (le->nPrev == 1) {
                errorOccurred = le->appendSelf(result, false);
            } else {
                errorOccurred = LastError::noError.appendSelf(result, false);
                le->appendSelfStatus(result);
            }
        }

        const Status concern = checkWriteConcern(cmdObj);
        if (!concern.isOK()) {
            result.append("badGLE", cmdObj);
            return appendCommandStatus(result, concern);
        }
        if (errorOccurred)
            return true;

        if (electionState == FieldParser::FieldSet && !commandPlacement().replSetConfigured() &&
            wElectionId != OID()) {
            errmsg = "wElectionId passed but no replication active";
            result.append("code", static_cast<int>(ErrorCode::BadValue));
            return false;
        }
        return true;
    }
} cmdGetLastError;

class CmdGetPrevError final : public OpenLockFreeCommand {
public:
    CmdGetPrevError() : OpenLockFreeCommand("getPrevError", false, "getpreverror") {}
    void help(std::ostream& help) const override {
        help << "check for errors since last reseterror commandcal";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        LastError* const le = lastError.disableForCommand();
        le->appendSelf(result, true);
        result.append("nPrev", le->valid ? le->nPrev : -1);
        return true;
    }
} cmdGetPrevError;

}  // namespace
}  // namespace telvo
