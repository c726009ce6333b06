/*
 * Tests whether a replica-set command may go on, first by server mode and then by the replica-set
 * object, and puts the reason for a refusal in errmsg and result.
 */
#include "telvo/db/repl/replset/rs_command.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

bool ReplSetCommand::check(std::string& errmsg, BSONObjBuilder& result) {
    if (!replSetEnabled.load()) {
        errmsg = "not running with --replSet";
        if (serverGlobalParams.configsvr)
            result.append("info", "configsvr");
        return false;
    }
    if (theReplSet.load())
        return true;
    const int status = startupStatus.load();
    result.append("startupStatus", status);
    // The fixed text stands in when start-up has recorded a status but no message.
    errmsg = startupStatusMsg.empty() ? std::string("replset unknown error 2") : startupStatusMsg.get();
    if (status == EMPTYCONFIG)
        result.append("info", "run rs.initiate(...) if not yet done for the set");
    return false;
}

}  // namespace telvo
