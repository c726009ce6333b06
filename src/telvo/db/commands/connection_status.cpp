// connectionStatus: who is authenticated on the connection.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class CmdConnectionStatus final : public OpenLockFreeCommand {
public:
    CmdConnectionStatus() : OpenLockFreeCommand("connectionStatus") {}
    void help(std::ostream& help) const override {
        help << "Returns connection-specific information such as logged-in users";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        AuthorizationSession* const session = cc().getAuthorizationSession();
        // Tested before the reply is started, so a connection without a session gets the error and
        // no half-built authInfo.
        uassert(16481, "No AuthorizationManager has been set up for this connection", session);
        // The three builders are nested and write into the same reply: user within users within
        // authInfo. Each has to be closed with done() before its parent goes on, hence the order
        // of the calls below.
        BSONObjBuilder authInfo(result.subobjStart("authInfo"));
        // With nobody logged in the loop adds nothing and the array is still present, but empty.
        BSONArrayBuilder users(authInfo.subarrayStart("authenticatedUsers"));
        for (UserNameIterator names = session->getAuthenticatedUserNames(); names.more();) {
            const UserName& name = names.next();
            BSONObjBuilder user(users.subobjStart());
            user.append("user", name.getUser());
            user.append("db", name.getDB());
            user.done();
        }
        users.done();
        authInfo.done();
        return true;
    }
} cmdConnectionStatus;

}  // namespace
}  // namespace telvo
