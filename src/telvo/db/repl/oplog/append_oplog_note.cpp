// AppendOplogNoteCmd, the command "appendOplogNote" of the "admin"
// database: writes the request's "data" document into the oplog as a no-op
// entry, a marker in the replication stream that changes no data on any
// member. Only a node that writes an oplog takes it; the dispatcher takes no
// lock for it, the active oplog writer takes the ones it needs. No state.
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bson_extract.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

class AppendOplogNoteCmd final : public Command {
public:
    AppendOplogNoteCmd() : Command("appendOplogNote", {.lock = LockType::kNone, .adminOnly = true}) {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result, bool) override {
        if (!replSettings.master.load()) {
            return appendCommandStatus(
                result, Status(ErrorCode::NoReplicationEnabled, "Must have replication set up to run \"appendOplogNote\""));
        }
        BSONElement data;
        const Status status = bsonExtractTypedField(cmdObj, "data", Object, &data);
        if (!status.isOK())
            return appendCommandStatus(result, status);
        logNoOpNote(data.embeddedObject());
        return true;
    }
    void help(std::ostream& help) const override {
        help << "Adds a no-op entry to the oplog";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string&, const BSONObj&) override {
        if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
                ResourcePattern::forClusterResource(), ActionType::appendOplogNote))
            return Status(ErrorCode::Unauthorized, "Unauthorized");
        return Status::OK();
    }
};

const AppendOplogNoteCmd appendOplogNoteCmd;

}  // namespace
}  // namespace telvo
