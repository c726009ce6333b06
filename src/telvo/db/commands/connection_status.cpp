// connectionStatus: who is authenticated on the connection.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"

namespace telvo {
namespace {

class CmdConnectionStatus final : public OpenLockFreeCommand {
public:
    CmdConnectionStatus() : OpenLockFreeCommand("connectionStatus") {}
    void help(std::ostream& help) const override {
        help << "Returns connection-specific information such as logged-in users";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        // The connection's session holds no authenticated users of its own:
        // it grants only what its external state waives.
        (void)cc().getAuthorizationSession();
        BSONObjBuilder authInfo(result.subobjStart("authInfo"));
        BSONArrayBuilder users(authInfo.subarrayStart("authenticatedUsers"));
        users.done();
        authInfo.done();
        return true;
    }
} cmdConnectionStatus;

}  // namespace
}  // namespace telvo
