// The last-error commands: resetError, getLastError and getPrevError. Each
// reports or clears the connection's LastError record and marks its own
// request as one that does not count as the connection's last operation.
//
// getLastError waits, on request, for the write concern of the connection's
// last write (write_concern.h) before it answers.
#include "telvo/db/commands/get_last_error.h"

#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/commands/write_concern.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

class CmdResetError final : public OpenLockFreeCommand {
public:
    CmdResetError() : OpenLockFreeCommand("resetError", {.oldName = "reseterror"}) {}
    void help(std::ostream& help) const override {
        help << "reset error state (used with getpreverror)";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        // The record must already exist for this thread; verify() stops the command before a null
        // record is used.
        LastError* le = lastError.get();
        verify(le);
        le->reset();
        return true;
    }
} cmdResetError;

// The request itself, or the replica set's getLastError defaults when some
// are set and the request names no options of its own.
BSONObj chooseWriteConcern(const BSONObj& cmdObj, bool wOpTimeGiven, bool electionIdGiven) {
    // An empty document means that the set has no defaults, and the request then speaks for
    // itself.
    const BSONObj defaults = replicationFace().getLastErrorDefaults();
    if (defaults.isEmpty())
        return cmdObj;
    const int fields = cmdObj.nFields();
    // The command name is itself a field, so {getLastError: 1} counts 1 and takes the defaults.
    // Adding wOpTime makes 2, and wElectionId beside it makes 3, still without an option.
    // {getLastError: 1, w: 1} also has 2 fields, but no wOpTime, so the request is used.
    const bool noOptions =
        fields == 1 || (fields == 2 && wOpTimeGiven) || (fields == 3 && wOpTimeGiven && electionIdGiven);
    return noOptions ? defaults : cmdObj;
}

// Supplies the connection's own record to appendLastErrorReply(), which does the checking and
// waiting. The record is passed as a callback because a request that names wOpTime must not report
// it.
class CmdGetLastError final : public OpenLockFreeCommand {
public:
    CmdGetLastError() : OpenLockFreeCommand("getLastError", {.oldName = "getlasterror"}) {}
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
        // A request that is not the first since the record's write reports
        // no error, and only the record's write-back state.
        return appendLastErrorReply(
            cmdObj,
            [le](BSONObjBuilder& b) {
                // nPrev is 1 when the recorded operation directly precedes this request; only then
                // is its error the answer.
                if (le->nPrev == 1)
                    return le->appendSelf(b, false);
                // The blank record supplies the fields of a reply without error. Its result is
                // what gets returned, so an older error does not cut the wait for the write
                // concern short.
                const bool errorOccurred = LastError::noError.appendSelf(b, false);
                le->appendSelfStatus(b);
                return errorOccurred;
            },
            errmsg, result);
    }
} cmdGetLastError;

// Unlike getLastError, reports the record however many operations ago it was written, and gives
// that distance as nPrev.
class CmdGetPrevError final : public OpenLockFreeCommand {
public:
    CmdGetPrevError() : OpenLockFreeCommand("getPrevError", {.oldName = "getpreverror"}) {}
    void help(std::ostream& help) const override {
        help << "check for errors since last reseterror commandcal";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        LastError* const le = lastError.disableForCommand();
        le->appendSelf(result, true);
        // A record that holds nothing, as after resetError, has no distance to report and answers
        // -1.
        result.append("nPrev", le->valid ? le->nPrev : -1);
        return true;
    }
} cmdGetPrevError;

}  // namespace

// Works in a fixed order: parse the request's own fields, report the record, check the write
// concern, compare the election id, then wait. Each step can end the reply, and what was appended
// before it stays in the result.
bool appendLastErrorReply(const BSONObj& cmdObj, const std::function<bool(BSONObjBuilder&)>& appendRecord,
                          std::string& errmsg, BSONObjBuilder& result) {
    Client& client = cc();
    // Appended before any check, so that failing replies carry the optime and connection id too.
    client.appendLastOpTime(result);
    result.appendFittingNumber("connectionId", client.getConnectionId());

    OpTime wOpTime;
    const BSONField<OpTime> wOpTimeField("wOpTime");
    const FieldParser::FieldState wOpTimeState = FieldParser::extract(cmdObj, wOpTimeField, &wOpTime, &errmsg);
    // A field of the wrong type, such as wOpTime: 'x', fails here, while an absent field is
    // accepted and leaves the state at something other than FieldSet.
    if (wOpTimeState == FieldParser::FieldInvalid) {
        result.append("badGLE", cmdObj);
        Command::appendCommandStatus(result, false, errmsg);
        return false;
    }
    OID wElectionId;
    const BSONField<OID> wElectionIdField("wElectionId");
    const FieldParser::FieldState electionState =
        FieldParser::extract(cmdObj, wElectionIdField, &wElectionId, &errmsg);
    if (electionState == FieldParser::FieldInvalid) {
        result.append("badGLE", cmdObj);
        Command::appendCommandStatus(result, false, errmsg);
        return false;
    }

    bool errorOccurred = false;
    // A request with wOpTime asks about that write and not about the record, so errorOccurred
    // stays false and the wait below goes ahead.
    if (wOpTimeState != FieldParser::FieldSet)
        errorOccurred = appendRecord(result);

    const bool wOpTimeGiven = wOpTimeState == FieldParser::FieldSet;
    const bool electionIdGiven = electionState == FieldParser::FieldSet;
    // Decided from the parse states, since these two fields name a write and are not write concern
    // options.
    const BSONObj writeConcernDoc = chooseWriteConcern(cmdObj, wOpTimeGiven, electionIdGiven);
    WriteConcernOptions options;
    Status concern = options.parse(writeConcernDoc);
    if (concern.isOK())
        concern = validateWriteConcern(options);
    // Checked before errorOccurred is looked at, so malformed options fail the command even when
    // the last write failed as well. badGLE shows the document that was parsed, which may be the
    // replica set's defaults.
    if (!concern.isOK()) {
        result.append("badGLE", writeConcernDoc);
        return Command::appendCommandStatus(result, concern);
    }
    // A failed write leaves nothing to wait for. The command itself succeeded, hence true: the
    // error is in the fields already appended.
    if (errorOccurred)
        return true;

    // A different election id means that the primary changed after the write, so waiting on its
    // optime could confirm a write that the new primary does not have.
    if (electionIdGiven) {
        if (replicationFace().isReplicaSetMember()) {
            const OID current = replicationFace().electionId();
            if (wElectionId != current) {
                LOG(3) << "oid passed in is " << wElectionId << ", but our id is " << current;
                errmsg = "election occurred after write";
                result.append("code", static_cast<int>(ErrorCode::WriteConcernFailed));
                return false;
            }
        } else if (wElectionId != OID()) {
            errmsg = "wElectionId passed but no replication active";
            result.append("code", static_cast<int>(ErrorCode::BadValue));
            return false;
        }
    }

    if (CurOp* const op = client.curop())
        op->setMessage("waiting for write concern");
    WriteConcernResult waited;
    // Without a wOpTime the wait is for the client's own last write.
    const Status status = waitForWriteConcern(options, wOpTimeGiven ? wOpTime : client.getLastOp(), &waited);
    waited.appendTo(result);
    // Running out of time is reported through errmsg and code but is no command failure, so the
    // reply still gets ok: 1. Other wait errors fail the command below.
    if (waited.wTimedOut) {
        result.append("errmsg", "timed out waiting for slaves");
        result.append("code", static_cast<int>(status.code()));
        return true;
    }
    return Command::appendCommandStatus(result, status);
}

}  // namespace telvo
