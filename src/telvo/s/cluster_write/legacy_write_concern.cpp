/*
 * Enforces a write concern after the writes are done, by sending each written host a getLastError
 * command that names the opTime and election id of its write. The commands go out together, and
 * each reply is stripped of the write's own results before BatchSafeWriter looks for errors in it.
 * Usable replies are handed to the caller one by one, while failures are merged into one Status.
 */
#include "telvo/s/cluster_write/legacy_write_concern.h"

#include <strings.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/s/cluster_write/batch_downconvert.h"

namespace telvo {

// The command name must be the first field, so it is put in front when the options lack it: {w: 2}
// becomes {getLastError: 1, w: 2, wOpTime: ..., wElectionId: ...}. The name is compared without
// regard to case, so {getlasterror: 1, w: 2} gets no second one.
BSONObj buildGLECommandWithOpTime(const BSONObj& options, const OpTime& opTime, const OID& electionId) {
    BSONObjBuilder builder;
    BSONObjIterator it(options);
    bool first = true;
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (first && ::strcasecmp(element.fieldName(), "getLastError") != 0)
            builder.append("getLastError", 1);
        first = false;
        builder.append(element);
    }
    builder.appendOpTime("wOpTime", opTime);
    builder.append("wElectionId", electionId);
    return builder.obj();
}

// Keeps what concerns the write concern. For example {ok: 1, n: 0, code: 11000, err: 'dup'}
// becomes {ok: 1, err: null}: the error belongs to the write, not to its replication.
BSONObj stripNonWriteConcernInfo(const BSONObj& gleResponse) {
    BSONObjBuilder builder;
    BSONElement codeField;
    BSONElement errField;
    BSONObjIterator it(gleResponse);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        const StringData name = element.fieldNameSlice();
        if (name == "code") {
            codeField = element;
        } else if (name == "err") {
            errField = element;
        } else if (name != "n" && name != "nModified" && name != "upserted" && name != "updatedExisting") {
            builder.append(element);
        }
    }
    // code and err are held back until here because what happens to them depends on ok, which may
    // come later in the reply.
    const bool ok = gleResponse.getField("ok").trueValue();
    if (!codeField.eoo() && !ok)
        builder.append(codeField);
    if (!errField.eoo()) {
        const std::string err = errField.type() == String ? errField.str() : std::string();
        if (err == "norepl" || err == "noreplset" || err == "timeout")
            builder.append(errField);
        else if (ok)
            builder.appendNull("err");
    }
    return builder.obj();
}

// Replies are appended, and those of hosts that answered are there even when the returned Status
// is an error.
Status enforceWriteConcernOnHosts(MultiCommandDispatch* dispatcher, const std::string& dbName,
                                  const BSONObj& options, const HostOpTimeMap& hostWriteTimes,
                                  std::vector<HostWriteConcernReply>* replies) {
    if (hostWriteTimes.empty())
        return Status::OK();
    for (const auto& [host, writeTime] : hostWriteTimes) {
        LOG(3) << "enforcing write concern " << options << " on " << host.toString() << " at opTime "
               << writeTime.opTime.toStringPretty() << " with electionID " << writeTime.electionId;
        dispatcher->addCommand(host, dbName,
                               RawBSONSerializable(buildGLECommandWithOpTime(options, writeTime.opTime,
                                                                             writeTime.electionId)));
    }
    dispatcher->sendAll();

    std::vector<Status> failures;
    while (dispatcher->numPending() > 0) {
        ConnectionString host;
        RawBSONSerializable response;
        Status status = dispatcher->recvAny(&host, &response);
        if (!status.isOK()) {
            failures.push_back(status);
            // Goes on to the next host, so one failure does not hide the other replies or leave
            // them pending.
            continue;
        }
        const BSONObj stripped = stripNonWriteConcernInfo(response.toBSON());
        GLEErrors errors;
        status = BatchSafeWriter::extractGLEErrors(stripped, &errors);
        if (!status.isOK()) {
            failures.push_back(status);
            continue;
        }
        // A write concern error is still a reply: its text goes into the entry, and it does not
        // count as a failure.
        replies->push_back(
            HostWriteConcernReply{host.toString(), stripped, errors.wcError ? errors.wcError->getErrMessage() : ""});
    }
    if (failures.empty())
        return Status::OK();
    std::string message = "could not enforce write concern" + causedBy(failures.front().toString());
    for (std::size_t i = 1; i < failures.size(); i++)
        message += ":: and ::" + failures[i].toString();
    // A single failure keeps its own code; two or more share a general code, with their texts
    // joined in the message.
    return Status(failures.size() == 1 ? failures.front().code() : ErrorCode::MultipleErrorsOccurred, message);
}

}  // namespace telvo
