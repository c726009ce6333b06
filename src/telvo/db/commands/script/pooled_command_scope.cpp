#include "telvo/db/commands/script/pooled_command_scope.h"

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

std::unique_ptr<Scope> borrowCommandScope(const std::string& dbname, const std::string& scopeType) {
    verify(globalScriptEngine);
    std::string userNames;
    if (Client* client = currentClientOrNull())
        if (AuthorizationSession* session = client->getAuthorizationSession())
            userNames = session->authenticatedUserNamesText();
    return globalScriptEngine->getPooledScope(dbname, scopeType + userNames);
}

}  // namespace telvo
