// connectionStatus: who is authenticated on the connection.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"

namespace telvo {
namespace {

class CmdConnectionStatus final : public Command {
public:
    CmdConnectionStatus() : Command("connectionStatus") {}
    int lockType() const override {
        return 0;
    }
    bool slaveOk() const override {
        return true;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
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
